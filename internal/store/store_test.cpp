// Tenant transactions and the row-level security they rely on, exercised as
// selvarinth_app, the role the services connect as.
#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/pgtest/pgtest.h"
#include "internal/tenant/tenant.h"

namespace selvarinth::store {
namespace {

using namespace std::chrono_literals;
using db::Uuid;
using sqlcgen::Queries;

// Each test gets a freshly migrated database, an admin pool whose counts include every tenant's
// rows, a four-connection pool as the application role, a Store over that pool, and two tenants,
// alpha and beta.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = pgtest::Database::CreateMigrated();
    ASSERT_TRUE(d.ok()) << d.error().message();
    db_.emplace(std::move(*d));
    auto admin = db::Connect(ctx_, db_->AdminURL());
    ASSERT_TRUE(admin.ok());
    admin_ = std::move(*admin);
    app_ = OpenApp("pool_max_conns=4");
    ASSERT_TRUE(app_);
    store_.emplace(*app_);
    // Tenants are created through the pool-bound Queries outside any tenant transaction; tenants
    // has no row-level security, so the application role may insert there directly.
    a_ = Tenant("alpha");
    b_ = Tenant("beta");
  }

  // query carries extra connection options such as pool_max_conns. On failure this records a
  // non-fatal failure and returns null, so every caller must ASSERT on the result before use.
  std::unique_ptr<db::Pool> OpenApp(std::string_view query) {
    auto p = db::Connect(ctx_, db_->URL("selvarinth_app", query));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Name and slug are both set to slug. On failure a default Uuid comes back, so later steps run
  // against an id that no tenant has.
  Uuid Tenant(std::string_view slug) {
    auto t = store_->Queries().CreateTenant(ctx_, slug, slug);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? t->ID : Uuid();
  }

  // One row in every tenant-scoped table for tenant t; returns its asset.
  Uuid Populate(const Uuid& t) {
    Uuid asset;
    // Every tenant-scoped insert happens in one tenant transaction, so a failure anywhere rolls
    // all of them back and asset keeps its default value.
    Error e = store_->WithTenantTx(ctx_, t, [&](Queries& q) -> Error {
      auto a = q.CreateAsset(ctx_, t, "clip", "created", "");
      if (!a.ok()) return a.error();
      asset = a->ID;
      auto u = q.CreateUser(ctx_, t, "u@example.com", "h", "", "owner");
      auto j = q.CreateJob(ctx_, t, asset, "transcode", "queued", "default");
      auto ev = q.CreateEvent(ctx_, t, "asset.ingested", "{}");
      auto w = q.CreateWebhook(ctx_, t, "https://x.example", "s", {}, true);
      // The combined check must come before CreateDelivery, which dereferences w and ev for their
      // ids.
      if (!u.ok() || !j.ok() || !ev.ok() || !w.ok()) return Error::New("populate failed");
      if (auto e = q.UpsertAssetKey(ctx_, asset, t, "k", "iv")) return e;
      if (auto e = q.CreateDelivery(ctx_, t, w->ID, ev->ID, "asset.ingested", "{}")) return e;
      return q.CreateAuditEvent(ctx_, t, std::nullopt, "asset.create", "", "{}", "");
    });
    EXPECT_FALSE(e) << e.message();
    // api_keys gets its row through the admin pool with a raw INSERT, outside the tenant
    // transaction; the tenant id's text serves as the prefix, which therefore differs between the
    // two tenants.
    auto k = admin_->Exec(ctx_, "INSERT INTO api_keys (tenant_id, name, prefix, key_hash) VALUES ($1, 'k', $2, 'h')",
                          {t, t.String()});
    EXPECT_TRUE(k.ok()) << k.error().message();
    return asset;
  }

  // n starts at -1, so a failed query shows up as -1 instead of a plausible count of 0.
  std::int64_t Count(db::DBTX& on, const std::string& sql, std::initializer_list<db::Arg> args = {}) {
    std::int64_t n = -1;
    Error e = on.QueryRow(ctx_, sql, args).Scan(&n);
    EXPECT_FALSE(e) << sql << ": " << e.message();
    return n;
  }

  // The nine tables in which Populate leaves exactly one row per tenant; tests loop over them to
  // count rows.
  static inline const std::vector<std::string> kTenantTables = {
      "users", "api_keys", "assets", "jobs", "asset_keys", "events", "webhooks", "webhook_deliveries", "audit_events"};

  Context ctx_;
  std::optional<pgtest::Database> db_;
  std::unique_ptr<db::Pool> admin_, app_;
  std::optional<Store> store_;
  Uuid a_, b_;
};

TEST_F(StoreTest, TheFunctionsErrorComesBackUnchangedAndLeavesNoTrace) {
  const Error mine = Error::New("handler gave up");
  // The asset insert succeeds, then the function fails on purpose; the rollback must remove the
  // asset, hence the count of 0 below.
  Error got = store_->WithTenantTx(ctx_, a_, [&](Queries& q) -> Error {
    auto asset = q.CreateAsset(ctx_, a_, "ghost", "created", "");
    if (!asset.ok()) return asset.error();
    return mine;
  });
  // Compares the Error itself, so any wrapping by WithTenantTx would fail here.
  EXPECT_EQ(got, mine);  // the very same error, not a wrapped copy
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM assets"), 0);

  // The no-rows condition too stays recognisable.
  got = store_->WithTenantTx(ctx_, a_, [&](Queries& q) { return q.GetAsset(ctx_, Uuid(), a_).error(); });
  // GetAsset with a default Uuid finds nothing, and WithTenantTx passes ErrNoRows through
  // unwrapped.
  EXPECT_EQ(got, db::ErrNoRows);

  // A statement error the function swallows still keeps the commit from
  // pretending success.
  got = store_->WithTenantTx(ctx_, a_, [&](Queries& q) -> Error {
    (void)q.CreateAsset(ctx_, a_, "first", "created", "");
    (void)q.CreateAsset(ctx_, a_, "second", "bogus-status", "");
    return Error();
  });
  // The second insert fails in the database and leaves the transaction aborted. Commit then rolls
  // back the first insert as well and returns db::ErrTxCommitRollback, even though the function
  // reported success.
  EXPECT_EQ(got, db::ErrTxCommitRollback);
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM assets"), 0);
}

TEST_F(StoreTest, BeginFailuresAreWrappedAndCancellationStopsTheWork) {
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelled before the call, so Begin fails and the function never runs. The message carries the
  // "store: begin tx: " prefix, yet Is still finds ErrCanceled through the wrap.
  cancel();
  bool ran = false;
  Error got = store_->WithTenantTx(cancelled, a_, [&](Queries&) {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(got.message(), "store: begin tx: context canceled");
  EXPECT_TRUE(got.Is(ErrCanceled));

  auto closed = OpenApp("");
  ASSERT_TRUE(closed);
  Store on_closed(*closed);
  // The Store is built before Close, so it holds a pool that is already closed and fails at Begin.
  closed->Close();
  got = on_closed.WithTenantTx(ctx_, a_, [](Queries&) { return Error(); });
  EXPECT_EQ(got.message(), "store: begin tx: closed pool");

  // Cancelled while the function waits (on a row another session locked):
  // the statement stops, its error comes back, nothing of the call stays.
  Uuid asset;
  // Commits one asset with status "created"; it becomes the row the admin session locks.
  ASSERT_FALSE(store_->WithTenantTx(ctx_, a_, [&](Queries& q) -> Error {
    auto a = q.CreateAsset(ctx_, a_, "locked", "created", "");
    if (!a.ok()) return a.error();
    asset = a->ID;
    return Error();
  }));
  auto locker = admin_->Begin(ctx_);
  ASSERT_TRUE(locker.ok());
  // FOR UPDATE inside the admin's open transaction holds a lock on the asset until locker rolls
  // back, so the later SetAssetStatus on it blocks.
  ASSERT_TRUE(locker->Exec(ctx_, "SELECT 1 FROM assets WHERE id = $1 FOR UPDATE", {asset}).ok());
  auto [live, stop] = WithCancel(ctx_);
  // Cancels live after 200 ms while SetAssetStatus is blocked on the lock.
  std::thread canceller([stop = stop] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  auto start = Clock::now();
  got = store_->WithTenantTx(live, a_, [&](Queries& q) -> Error {
    // Both statements use live, so the cancellation reaches the blocked one. "half" is inserted
    // first so that its absence afterwards proves the rollback.
    if (auto a = q.CreateAsset(live, a_, "half", "created", ""); !a.ok()) return a.error();
    return q.SetAssetStatus(live, asset, "ready", "");
  });
  canceller.join();
  // The statement's cancellation error comes back from the function unwrapped.
  EXPECT_EQ(got, ErrCanceled);
  // Under 5 s shows the call ended on cancellation rather than waiting for the lock, which is
  // released only below.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(locker->Rollback(ctx_));
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM assets WHERE name = 'half'"), 0);
  // One asset with status "created" exists in the whole database: the locked one. SetAssetStatus
  // therefore changed nothing.
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM assets WHERE status = 'created'"), 1);
}

TEST_F(StoreTest, WithoutATenantNoTenantRowIsVisibleOrWritable) {
  Populate(a_);
  Populate(b_);
  // A fresh connection has never had the setting: plain statements as the
  // application role see nothing in the nine tables, everything in tenants.
  auto fresh = OpenApp("pool_max_conns=1");
  ASSERT_TRUE(fresh);
  for (const auto& table : kTenantTables) {
    EXPECT_EQ(Count(*fresh, "SELECT count(*) FROM " + table), 0) << table;
    // The admin sees 2 rows per table, one per tenant, so the 0 counts above come from row-level
    // security and not from missing rows.
    EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM " + table), 2) << table;
  }
  EXPECT_EQ(Count(*fresh, "SELECT count(*) FROM tenants"), 2);
  // Even with an explicit tenant id, the insert is refused because no tenant is declared on this
  // connection.
  auto insert = fresh->Exec(ctx_, "INSERT INTO assets (tenant_id) VALUES ($1)", {a_});
  ASSERT_FALSE(insert.ok());
  EXPECT_EQ(insert.error().message(),
            "ERROR: new row violates row-level security policy for table \"assets\" (SQLSTATE 42501)");
}

TEST_F(StoreTest, ATenantTransactionNeitherSeesNorWritesAnotherTenantsRows) {
  Uuid theirs = Populate(b_);
  Populate(a_);
  Uuid their_job, their_delivery;
  // The other tenant's ids are read through the admin pool, since the application role sees none
  // of tenant b's rows outside a transaction for b.
  ASSERT_FALSE(admin_->QueryRow(ctx_, "SELECT id FROM jobs WHERE tenant_id = $1", {b_}).Scan(&their_job));
  ASSERT_FALSE(
      admin_->QueryRow(ctx_, "SELECT id FROM webhook_deliveries WHERE tenant_id = $1", {b_}).Scan(&their_delivery));
  // Counts tenant b's asset, job and delivery only while they are still in their Populate state,
  // so it yields 1 only if none of the writes below touched them.
  const std::string before = "SELECT count(*) FROM assets a JOIN jobs j ON j.asset_id = a.id JOIN webhook_deliveries d "
                             "ON d.tenant_id = a.tenant_id WHERE a.tenant_id = $1 AND a.status = 'created' AND "
                             "a.source_key = '' AND j.status = 'queued' AND j.progress = 0 AND d.status = 'pending'";
  ASSERT_EQ(Count(*admin_, before, {b_}), 1);

  // Statements that address a row by id alone, aimed at the other tenant.
  const std::vector<std::pair<std::string, std::function<Error(Queries&)>>> writes = {
      {"SetAssetStatus", [&](Queries& q) { return q.SetAssetStatus(ctx_, theirs, "failed", "x"); }},
      {"SetAssetSourceKey", [&](Queries& q) { return q.SetAssetSourceKey(ctx_, theirs, "x"); }},
      {"SetAssetProbe",
       [&](Queries& q) { return q.SetAssetProbe(ctx_, theirs, 1.0, 1, 1, 1, "v", "a", "{}"); }},
      {"SetJobStatus", [&](Queries& q) { return q.SetJobStatus(ctx_, their_job, "failed", "x"); }},
      {"SetJobProgress", [&](Queries& q) { return q.SetJobProgress(ctx_, their_job, 50); }},
      {"CompleteJob", [&](Queries& q) { return q.CompleteJob(ctx_, their_job, "x"); }},
      {"ScheduleRetry",
       [&](Queries& q) { return q.ScheduleRetry(ctx_, their_delivery, "dead", 500, "x", db::Time()); }},
      {"MarkDelivered", [&](Queries& q) { return q.MarkDelivered(ctx_, their_delivery, 200); }},
  };
  // Each write runs in a transaction for tenant a but addresses a row of tenant b by id alone.
  // Row-level security hides that row, so the statement matches nothing and returns no error.
  for (const auto& [name, write] : writes) {
    Error e = store_->WithTenantTx(ctx_, a_, write);
    EXPECT_FALSE(e) << name << ": " << e.message();  // matches nothing, succeeds
  }
  EXPECT_EQ(Count(*admin_, before, {b_}), 1) << "another tenant's rows changed";

  // Inserting rows for the other tenant is refused by the policy.
  const std::vector<std::pair<std::string, std::function<Error(Queries&)>>> inserts = {
      {"CreateAsset", [&](Queries& q) { return q.CreateAsset(ctx_, b_, "x", "created", "").error(); }},
      {"CreateUser", [&](Queries& q) { return q.CreateUser(ctx_, b_, "new@example.com", "h", "", "viewer").error(); }},
      {"CreateEvent", [&](Queries& q) { return q.CreateEvent(ctx_, b_, "x", "{}").error(); }},
      {"CreateWebhook", [&](Queries& q) { return q.CreateWebhook(ctx_, b_, "u", "s", {}, true).error(); }},
      {"CreateAuditEvent", [&](Queries& q) { return q.CreateAuditEvent(ctx_, b_, std::nullopt, "x", "", "{}", ""); }},
  };
  for (const auto& [name, insert] : inserts) {
    Error e = store_->WithTenantTx(ctx_, a_, insert);
    // Each insert names tenant b explicitly. The policy refuses it with insufficient privilege,
    // and the error comes back unwrapped, so SQLState can still read its code.
    EXPECT_EQ(db::SQLState(e), db::sqlstate::kInsufficientPrivilege) << name << ": " << e.message();
  }
}

TEST_F(StoreTest, ConcurrentTenantTransactionsEachSeeOnlyTheirOwnRows) {
  Uuid mine_a = Populate(a_);
  Uuid mine_b = Populate(b_);
  // Both transactions are open at the same moment before either reads.
  std::atomic<int> open{0};
  // Each worker bumps open from inside its own transaction, then polls every 1 ms for up to 10 s
  // until the other has done the same. It returns false on timeout.
  auto both_open = [&] {
    ++open;
    for (auto until = Clock::now() + 10s; open.load() < 2 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
    return open.load() >= 2;
  };
  auto worker = [&](const Uuid& self, const Uuid& other, const Uuid& own_asset, std::vector<Uuid>* seen) {
    return store_->WithTenantTx(ctx_, self, [&](Queries& q) -> Error {
      if (!both_open()) return Error::New("the other transaction never opened");
      // Each worker asks ListAssets for its own tenant and for the other one. Row-level security
      // leaves only its own asset, so seen ends with exactly one entry.
      for (const Uuid& asked : {self, other}) {
        auto rows = q.ListAssets(ctx_, asked, 100, 0);
        if (!rows.ok()) return rows.error();
        for (const auto& r : *rows) seen->push_back(r.ID);
      }
      // Run inside a tenant transaction, ClaimDueDeliveries is confined too: one delivery,
      // belonging to the worker's own tenant.
      auto due = q.ClaimDueDeliveries(ctx_, 100);
      if (!due.ok()) return due.error();
      for (const auto& d : *due) {
        if (d.TenantID != self) return Error::New("saw another tenant's delivery");
      }
      if (due->size() != 1) return Errorf("{} deliveries visible", due->size());
      if (seen->size() != 1 || seen->front() != own_asset) return Error::New("wrong assets");
      return Error();
    });
  };
  std::vector<Uuid> seen_a, seen_b;
  Error err_b;
  // Tenant b runs on another thread while tenant a runs here, so the two transactions hold
  // separate pool connections at the same time.
  std::thread tb([&] { err_b = worker(b_, a_, mine_b, &seen_b); });
  Error err_a = worker(a_, b_, mine_a, &seen_a);
  tb.join();
  EXPECT_FALSE(err_a) << err_a.message();
  EXPECT_FALSE(err_b) << err_b.message();
  EXPECT_EQ(seen_a, std::vector<Uuid>{mine_a});
  EXPECT_EQ(seen_b, std::vector<Uuid>{mine_b});
}

TEST_F(StoreTest, TheTenantSettingDoesNotOutliveItsTransaction) {
  Populate(a_);
  // One connection, so the Store's transaction and the direct query below share the same session.
  auto one = OpenApp("pool_max_conns=1");
  ASSERT_TRUE(one);
  Store single(*one);
  ASSERT_FALSE(single.WithTenantTx(ctx_, a_, [&](Queries& q) -> Error {
    auto rows = q.ListAssets(ctx_, a_, 10, 0);
    if (!rows.ok()) return rows.error();
    return rows->size() == 1 ? Error() : Error::New("own asset not visible");
  }));
  // Same connection afterwards: the setting reads as empty, and a statement
  // on a protected table fails instead of showing the last tenant's rows.
  std::string setting = "unset";
  // The tenant declared by WithTenantTx lasts only for its transaction; after the commit, the same
  // session reads the setting as an empty string.
  ASSERT_FALSE(one->QueryRow(ctx_, "SELECT current_setting('app.current_tenant', true)").Scan(&setting));
  EXPECT_EQ(setting, "");
  auto rows = single.Queries().ListAssets(ctx_, a_, 10, 0);
  ASSERT_FALSE(rows.ok());
  // With the setting empty, the statement fails casting "" to uuid instead of returning the last
  // tenant's rows.
  EXPECT_EQ(rows.error().message(), "ERROR: invalid input syntax for type uuid: \"\" (SQLSTATE 22P02)");
  // The tenant table, without row-level security, still works there.
  EXPECT_TRUE(single.Queries().GetTenantBySlug(ctx_, "alpha").ok());
}

TEST_F(StoreTest, DeletingATenantOrAnAssetCascades) {
  Uuid asset_a = Populate(a_);
  Populate(b_);
  Uuid second;
  ASSERT_FALSE(store_->WithTenantTx(ctx_, a_, [&](Queries& q) -> Error {
    auto a = q.CreateAsset(ctx_, a_, "second", "created", "");
    if (!a.ok()) return a.error();
    second = a->ID;
    auto j = q.CreateJob(ctx_, a_, second, "transcode", "queued", "default");
    if (!j.ok()) return j.error();
    return q.UpsertAssetKey(ctx_, second, a_, "k2", "iv2");
  }));

  // Removing asset_a through the admin pool also removes its job and key, while the second asset's
  // job and key stay.
  ASSERT_TRUE(admin_->Exec(ctx_, "DELETE FROM assets WHERE id = $1", {asset_a}).ok());
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM jobs WHERE asset_id = $1", {asset_a}), 0);
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM asset_keys WHERE asset_id = $1", {asset_a}), 0);
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM jobs WHERE asset_id = $1", {second}), 1);
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM asset_keys WHERE asset_id = $1", {second}), 1);

  // Deleting tenant a removes its rows from every tenant table except audit_events. Tenant b keeps
  // its one row in each.
  ASSERT_TRUE(admin_->Exec(ctx_, "DELETE FROM tenants WHERE id = $1", {a_}).ok());
  for (const auto& table : kTenantTables) {
    if (table == "audit_events") continue;
    EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM " + table + " WHERE tenant_id = $1", {a_}), 0) << table;
    EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM " + table + " WHERE tenant_id = $1", {b_}), 1) << table;
  }
  // Audit rows outlive their tenant, detached from it.
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM audit_events WHERE tenant_id IS NULL"), 1);
  // The detached audit row above is tenant a's; tenant b's row keeps its tenant_id.
  EXPECT_EQ(Count(*admin_, "SELECT count(*) FROM audit_events WHERE tenant_id = $1", {b_}), 1);
}

TEST_F(StoreTest, OnlyTheSweepReadsAcrossTenants) {
  Populate(a_);
  Populate(b_);
  auto one = OpenApp("pool_max_conns=1");
  ASSERT_TRUE(one);
  Store single(*one);
  // Even right after a tenant transaction on the same connection.
  ASSERT_FALSE(single.WithTenantTx(ctx_, a_, [](Queries&) { return Error(); }));
  // The pool-bound ClaimDueDeliveries sees the deliveries of both tenants, one each from Populate.
  auto due = single.Queries().ClaimDueDeliveries(ctx_, 10);
  ASSERT_TRUE(due.ok()) << due.error().message();
  std::set<Uuid> tenants;
  for (const auto& d : *due) tenants.insert(d.TenantID);
  EXPECT_EQ(tenants, (std::set<Uuid>{a_, b_}));

  // The connection is back to the application role, confined as before.
  std::string user;
  ASSERT_FALSE(one->QueryRow(ctx_, "SELECT current_user::text").Scan(&user));
  // After the sweep, the same connection runs as selvarinth_app again.
  EXPECT_EQ(user, "selvarinth_app");
  auto fresh = OpenApp("pool_max_conns=1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Count(*fresh, "SELECT count(*) FROM webhook_deliveries"), 0);
  // A Queries over anything but the pool itself does not switch roles.
  sqlcgen::Queries plain(static_cast<db::DBTX&>(*fresh));
  auto confined = plain.ClaimDueDeliveries(ctx_, 10);
  ASSERT_TRUE(confined.ok()) << confined.error().message();
  EXPECT_TRUE(confined->empty());

  // The sweep's role may read deliveries and nothing more.
  auto tx = fresh->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  // SET LOCAL ROLE lasts only until this transaction ends. The savepoint lets each refused
  // statement be undone without abandoning the transaction.
  ASSERT_TRUE(tx->Exec(ctx_, "SET LOCAL ROLE selvarinth_sweep").ok());
  ASSERT_TRUE(tx->Exec(ctx_, "SAVEPOINT s").ok());
  for (const std::string sql : {"UPDATE webhook_deliveries SET attempts = 9", "DELETE FROM webhook_deliveries",
                                "SELECT count(*) FROM events", "SELECT count(*) FROM assets",
                                "INSERT INTO webhook_deliveries (tenant_id, webhook_id, event_id, event_type, payload) "
                                "SELECT tenant_id, webhook_id, event_id, event_type, payload FROM webhook_deliveries"}) {
    auto r = tx->Exec(ctx_, sql);
    // Each statement — update, delete, reads of other tables and insert — must fail with
    // insufficient privilege.
    EXPECT_EQ(db::SQLState(r.error()), db::sqlstate::kInsufficientPrivilege) << sql;
    // A failed statement aborts the transaction; rolling back to s makes it usable for the next
    // statement in the loop.
    ASSERT_TRUE(tx->Exec(ctx_, "ROLLBACK TO SAVEPOINT s").ok());
  }
}

}  // namespace
}  // namespace selvarinth::store
