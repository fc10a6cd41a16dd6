/*
 * Tests SeedOwner against a fresh migrated database for each test. It connects through a pool on
 * the admin URL, because the seed runs outside tenant transactions. Count reads row totals through
 * that same pool.
 */
#include "internal/ops/seed.h"

#include <gtest/gtest.h>

#include "internal/auth/password.h"
#include "internal/db/pool.h"
#include "internal/pgtest/pgtest.h"
#include "internal/store/store.h"

namespace selvarinth::ops {
namespace {

class SeedTest : public ::testing::Test {
 protected:
  // db_ is an optional so it can be filled here. Members are destroyed in reverse order, so store_
  // and then admin_ go before the database is dropped.
  void SetUp() override {
    auto database = pgtest::Database::CreateMigrated();
    ASSERT_TRUE(database.ok()) << database.error().message();
    db_.emplace(std::move(*database));
    auto admin = db::Connect(Context(), db_->AdminURL());
    ASSERT_TRUE(admin.ok());
    admin_ = std::move(*admin);
    store_ = std::make_unique<store::Store>(*admin_);
  }

  std::int64_t Count(const char* table) {
    // The -1 stays when the scan fails, next to the failed expectation.
    std::int64_t n = -1;
    // The table name is joined into the SQL as is; only literals are passed.
    EXPECT_TRUE(admin_->QueryRow(Context(), std::string("SELECT count(*) FROM ") + table).Scan(&n).ok());
    return n;
  }

  std::optional<pgtest::Database> db_;
  std::unique_ptr<db::Pool> admin_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(SeedTest, CreatesTenantAndOwnerOnceThenLeavesThemAlone) {
  auto [created, err] = SeedOwner(Context(), store_.get(), "Demo Co", "demo", "owner@demo.test", "first-pass");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(created);

  const auto& q = store_->Queries();
  auto tenant = q.GetTenantBySlug(Context(), "demo");
  ASSERT_TRUE(tenant.ok());
  EXPECT_EQ(tenant->Name, "Demo Co");
  auto user = q.GetUserByEmail(Context(), tenant->ID, "owner@demo.test");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->Name, "Owner");
  EXPECT_EQ(user->Role, "owner");
  EXPECT_EQ(user->Status, "active");
  // The Result reports whether verification ran, and its value whether the password matched.
  auto ok = auth::VerifyPassword("first-pass", user->PasswordHash);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);

  // Again, with another password: the account stays as it was.
  auto [again, err2] = SeedOwner(Context(), store_.get(), "Other Name", "demo", "owner@demo.test", "second-pass");
  ASSERT_TRUE(err2.ok()) << err2.message();
  // A new password and tenant name change nothing for an existing e-mail, so the result is false
  // and the hash is unchanged.
  EXPECT_FALSE(again);
  auto same = q.GetUserByEmail(Context(), tenant->ID, "owner@demo.test");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->PasswordHash, user->PasswordHash);

  // Another e-mail in the existing tenant: a second owner, same tenant.
  auto [second, err3] = SeedOwner(Context(), store_.get(), "Ignored", "demo", "boss@demo.test", "pw");
  ASSERT_TRUE(err3.ok()) << err3.message();
  EXPECT_TRUE(second);
  EXPECT_EQ(Count("tenants"), 1);
  EXPECT_EQ(Count("users"), 2);
  EXPECT_EQ(q.GetTenantBySlug(Context(), "demo")->Name, "Demo Co");
}

TEST_F(SeedTest, Refusals) {
  struct Case {
    bool with_store;
    const char* slug;
    const char* email;
    const char* password;
    const char* error;
  } cases[] = {
      {false, "demo", "a@b.test", "pw", "ops: owner seed requires a store"},
      {true, "", "a@b.test", "pw", "ops: owner seed requires tenant slug, email, password"},
      {true, "demo", "", "pw", "ops: owner seed requires tenant slug, email, password"},
      {true, "demo", "a@b.test", "", "ops: owner seed requires tenant slug, email, password"},
  };
  // Every refusal happens before any query, so no tenant row appears.
  for (const auto& c : cases) {
    auto [created, err] = SeedOwner(Context(), c.with_store ? store_.get() : nullptr, "", c.slug, c.email, c.password);
    EXPECT_FALSE(created);
    EXPECT_EQ(err.message(), c.error);
  }
  EXPECT_EQ(Count("tenants"), 0);

  // Database trouble is reported with the step that failed.
  auto dead = db::Pool::New("postgres://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(dead.ok());
  store::Store dead_store(**dead);
  auto [created, err] = SeedOwner(Context(), &dead_store, "Demo", "demo", "a@b.test", "pw");
  EXPECT_FALSE(created);
  // The tenant lookup fails, so the create attempt's error is reported. The rfind at position 0
  // checks the prefix.
  EXPECT_EQ(err.message().rfind("ops: create tenant: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace selvarinth::ops
