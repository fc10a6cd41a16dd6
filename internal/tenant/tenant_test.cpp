/*
 * Tests the tenant context entry and the per-transaction setting: the first test builds contexts
 * in memory only, and the second needs a throwaway PostgreSQL database from pgtest and a
 * one-connection pool, so the check after commit runs on the same connection that held the
 * setting.
 */
#include "internal/tenant/tenant.h"

#include <gtest/gtest.h>

#include "internal/pgtest/pgtest.h"

namespace selvarinth::tenant {
namespace {

// Two distinct, parseable ids; the database test compares the text of kA exactly as PostgreSQL
// shows it.
const db::Uuid kA = *db::Uuid::Parse("11111111-1111-4111-8111-111111111111");
const db::Uuid kB = *db::Uuid::Parse("22222222-2222-4222-8222-222222222222");

TEST(TenantContext, CarriesTheTenantThroughDerivedContexts) {
  // An empty Context yields the zero id and false.
  auto [none, has] = FromContext(Context());
  EXPECT_FALSE(has);
  EXPECT_TRUE(none.IsZero());

  Context a = WithTenant(Context(), kA);
  // A context derived by WithCancel still finds the tenant stored in its parent.
  auto [cancellable, cancel] = WithCancel(a);
  auto [id, ok] = FromContext(cancellable);
  EXPECT_TRUE(ok);
  EXPECT_EQ(id, kA);
  cancel();

  // A nearer WithTenant wins; the parent keeps its own.
  Context b = WithTenant(a, kB);
  EXPECT_EQ(FromContext(b).first, kB);
  EXPECT_EQ(FromContext(a).first, kA);

  // Another package's value under another key is not the tenant.
  static const int other_key = 0;
  // The value type is the same but the key address differs, so the lookup by the private key
  // misses.
  Context other = WithValue(Context(), &other_key, std::make_shared<const db::Uuid>(kA));
  EXPECT_FALSE(FromContext(other).second);
}

TEST(SetRLS, DeclaresTheTenantForThisTransactionOnly) {
  auto d = pgtest::Database::Create();
  ASSERT_TRUE(d.ok()) << d.error().message();
  // pool_max_conns=1 forces the later pool query onto the connection whose transaction set the
  // tenant.
  auto pool = db::Connect(Context(), d->URL("postgres", "pool_max_conns=1"));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  // With its second argument true, current_setting yields NULL instead of failing for an unknown
  // name, and coalesce shows that as '<absent>'.
  const std::string show = "SELECT coalesce(current_setting('app.current_tenant', true), '<absent>')";

  auto tx = (*pool)->Begin(Context());
  ASSERT_TRUE(tx.ok());
  // A false Error means the statement succeeded.
  ASSERT_FALSE(SetRLS(Context(), *tx, kA));
  std::string seen;
  ASSERT_FALSE(tx->QueryRow(Context(), show).Scan(&seen));
  EXPECT_EQ(seen, "11111111-1111-4111-8111-111111111111");
  ASSERT_FALSE(tx->Commit(Context()));

  // Same (only) connection, next statement: the setting is gone.
  ASSERT_FALSE((*pool)->QueryRow(Context(), show).Scan(&seen));
  // Either an empty value or '<absent>' means no tenant remains declared.
  EXPECT_TRUE(seen == "" || seen == "<absent>") << seen;

  // A failing declaration reports the database's error.
  auto failed = (*pool)->Begin(Context());
  ASSERT_TRUE(failed.ok());
  // Division by zero aborts the transaction, so the following SetRLS fails, and its 25P02 error
  // must come back as PostgreSQL worded it.
  ASSERT_FALSE(failed->Exec(Context(), "SELECT 1/0").ok());
  Error e = SetRLS(Context(), *failed, kA);
  EXPECT_EQ(e.message(),
            "ERROR: current transaction is aborted, commands ignored until end of transaction block (SQLSTATE 25P02)");
}

}  // namespace
}  // namespace selvarinth::tenant
