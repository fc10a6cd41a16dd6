/*
 * Checks that pgUUID turns the zero id into NULL, and that Logger writes one audit_events row per
 * call while swallowing every failure. The fixture opens a migrated database with an admin pool
 * and an app pool. It creates the tenant and reads rows back through the admin pool, while the
 * code under test writes through the app pool.
 */
#include "internal/audit/logger.h"

#include <gtest/gtest.h>

#include "internal/db/pool.h"
#include "internal/pgtest/pgtest.h"
#include "internal/store/store.h"

namespace selvarinth::audit {
namespace {

using namespace std::chrono_literals;

TEST(PgUUID, ZeroIsNull) {
  EXPECT_FALSE(pgUUID(db::Uuid()).has_value());
  auto id = *db::Uuid::Parse("c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8");
  EXPECT_EQ(pgUUID(id), id);
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = pgtest::OpenMigrated();
    ASSERT_TRUE(pg.ok()) << pg.error().message();
    // db_ is optional so that it can be filled here, after SetUp has made sure the database
    // opened.
    db_.emplace(std::move(pg->db));
    admin_ = std::move(pg->admin);
    app_ = std::move(pg->app);
    auto t = store::Store(*admin_).Queries().CreateTenant(Context(), "Acme", "acme");
    ASSERT_TRUE(t.ok());
    tenant_ = t->ID;
  }

  struct Row {
    std::optional<db::Uuid> tenant, actor;
    std::string action, target, metadata, ip;
  };
  std::vector<Row> Rows() {
    auto rows = admin_->Query(Context(),
                              "SELECT tenant_id, actor_id, action, target, metadata::text, ip FROM audit_events "
                              "ORDER BY created_at");
    EXPECT_TRUE(rows.ok());
    std::vector<Row> out;
    while (rows->Next()) {
      Row r;
      EXPECT_TRUE(rows->Scan(&r.tenant, &r.actor, &r.action, &r.target, &r.metadata, &r.ip).ok());
      out.push_back(std::move(r));
    }
    return out;
  }

  std::optional<pgtest::Database> db_;
  std::unique_ptr<db::Pool> admin_, app_;
  db::Uuid tenant_;
};

TEST_F(AuditTest, WritesOneEntryPerCallUnderRowLevelSecurity) {
  store::Store st(*app_);  // the services' role: the tenant transaction makes the row visible
  Logger audit = New(&st);
  auto actor = *db::Uuid::Parse("0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10");
  audit.Log(Context(), "auth.login", "", "203.0.113.5", tenant_, actor);
  audit.Log(Context(), "job.create", "job-1", "[::1]", tenant_, db::Uuid(),
            R"({"asset_id":"a-1","preset":"default"})");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tenant, tenant_);
  EXPECT_EQ(rows[0].actor, actor);
  EXPECT_EQ(rows[0].action, "auth.login");
  EXPECT_EQ(rows[0].target, "");
  EXPECT_EQ(rows[0].metadata, "null");  // no value: JSON null, not the column default
  EXPECT_EQ(rows[0].ip, "203.0.113.5");
  EXPECT_FALSE(rows[1].actor.has_value());  // no claims: no actor
  EXPECT_EQ(rows[1].target, "job-1");
  // The database hands the metadata back in its normalized JSON form, with keys reordered and
  // spaced, so the expected text differs from the literal passed to Log.
  EXPECT_EQ(rows[1].metadata, R"({"preset": "default", "asset_id": "a-1"})");
  EXPECT_EQ(rows[1].ip, "[::1]");
}

TEST_F(AuditTest, FailuresAreSwallowed) {
  // Nothing to write with: no store.
  Logger(nullptr).Log(Context(), "auth.login", "", "", tenant_, db::Uuid());

  // A database that cannot be reached: Log returns and says nothing.
  auto dead = db::Pool::New("postgres://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(dead.ok());
  store::Store dead_store(**dead);
  auto start = Clock::now();
  New(&dead_store).Log(Context(), "auth.login", "", "", tenant_, db::Uuid());
  // The bound sits above the URL's 2 s connect timeout, so a Log that waits out that timeout still
  // passes.
  EXPECT_LT(Clock::now() - start, 5s);

  // Metadata that is not JSON is refused by the database, not by the caller.
  store::Store st(*app_);
  New(&st).Log(Context(), "webhook.create", "w", "", tenant_, db::Uuid(), "{not json");
  // Empty because every write in this test failed: the null store writes nothing, the dead pool
  // cannot write, and the malformed JSON is refused.
  EXPECT_TRUE(Rows().empty());
}

}  // namespace
}  // namespace selvarinth::audit
