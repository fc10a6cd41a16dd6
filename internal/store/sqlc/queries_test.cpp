// The statements against a migrated database, run the way the programs run
// them: as selvarinth_app, inside tenant transactions where they belong.
#include "internal/store/sqlc/queries.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/pgtest/pgtest.h"
#include "internal/store/store.h"

namespace selvarinth::sqlcgen {
namespace {

using namespace std::chrono_literals;

// Each test gets a freshly migrated database and two tenants, a_ and b_, created through the
// store. The statements under test run through a store over the app pool. Checks that must see
// rows of every tenant and every column go through the admin pool.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pg = pgtest::OpenMigrated();
    ASSERT_TRUE(pg.ok()) << pg.error().message();
    db_.emplace(std::move(pg->db));
    admin_ = std::move(pg->admin);
    app_ = std::move(pg->app);
    // store_ is built over *app_, so every statement it runs uses the app pool's connections.
    store_.emplace(*app_);
    a_ = MakeTenant("Alpha", "alpha");
    b_ = MakeTenant("Beta", "beta");
  }

  // CreateTenant runs straight on the store's Queries, outside any tenant transaction. On failure
  // it records a non-fatal failure and returns a zero Uuid, so SetUp carries on.
  Uuid MakeTenant(std::string_view name, std::string_view slug) {
    auto t = store_->Queries().CreateTenant(ctx_, name, slug);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? t->ID : Uuid();
  }

  // Runs fn in a tenant transaction and fails the test on any error.
  void InTenant(const Uuid& tenant, const std::function<Error(Queries&)>& fn) {
    Error e = store_->WithTenantTx(ctx_, tenant, fn);
    // An ASSERT inside a void helper returns only from the helper. The calling test keeps running
    // after the failure has been recorded.
    ASSERT_FALSE(e) << e.message();
  }

  // Runs fn in a tenant transaction and hands back its error.
  Error TryInTenant(const Uuid& tenant, const std::function<Error(Queries&)>& fn) {
    return store_->WithTenantTx(ctx_, tenant, fn);
  }

  // The asset starts with status "created" and an empty source key. If creation fails, a default
  // Asset is returned.
  Asset MakeAsset(const Uuid& tenant, std::string_view name) {
    Asset out;
    InTenant(tenant, [&](Queries& q) -> Error {
      auto a = q.CreateAsset(ctx_, tenant, name, "created", "");
      if (!a.ok()) return a.error();
      out = *a;
      return Error();
    });
    return out;
  }

  std::int64_t AdminCount(const std::string& sql) {
    // -1 stays as the result when the scan fails, so a broken count can never pass for zero.
    std::int64_t n = -1;
    Error e = admin_->QueryRow(ctx_, sql).Scan(&n);
    EXPECT_FALSE(e) << e.message();
    return n;
  }

  // Members are destroyed in reverse order: store_ first, then the pools, then the database.
  // store_ therefore never outlives the app_ pool it was built over.
  Context ctx_;
  std::optional<pgtest::Database> db_;
  std::unique_ptr<db::Pool> admin_, app_;
  std::optional<store::Store> store_;
  Uuid a_, b_;
};

TEST_F(QueriesTest, AssetLifecycle) {
  Asset created = MakeAsset(a_, "clip.mp4");
  EXPECT_FALSE(created.ID.IsZero());
  EXPECT_EQ(created.TenantID, a_);
  EXPECT_EQ(created.Name, "clip.mp4");
  EXPECT_EQ(created.Status, "created");
  EXPECT_EQ(created.Error, "");
  // Metadata is never passed to CreateAsset, so "{}" here is what the insert left in the column.
  EXPECT_EQ(created.Metadata, "{}");
  EXPECT_FALSE(created.DurationSecs || created.SizeBytes || created.Width || created.Height);
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  // The check allows a minute of difference, because the timestamp comes from the database clock,
  // not the test host's.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - created.CreatedAt), 1min);

  InTenant(a_, [&](Queries& q) -> Error {
    // Both updates share one transaction. If the first fails, its error ends the lambda and the
    // second is never run.
    if (auto e = q.SetAssetSourceKey(ctx_, created.ID, "t/x/assets/y/source.mp4")) return e;
    return q.SetAssetStatus(ctx_, created.ID, "probing", "");
  });
  InTenant(a_, [&](Queries& q) {
    // std::nullopt for size_bytes is expected back as an empty optional, and "" for the audio
    // codec as an empty string.
    return q.SetAssetProbe(ctx_, created.ID, 12.5, std::nullopt, 1920, 1080, "h264", "", R"({"format": {"x": 1}})");
  });
  InTenant(a_, [&](Queries& q) -> Error {
    auto got = q.GetAsset(ctx_, created.ID, a_);
    if (!got.ok()) return got.error();
    EXPECT_EQ(got->Status, "ready");
    EXPECT_EQ(got->SourceKey, "t/x/assets/y/source.mp4");
    EXPECT_EQ(got->DurationSecs, 12.5);
    EXPECT_FALSE(got->SizeBytes.has_value());
    EXPECT_EQ(got->Width, 1920);
    EXPECT_EQ(got->Height, 1080);
    EXPECT_EQ(got->VideoCodec, "h264");
    EXPECT_EQ(got->AudioCodec, "");
    EXPECT_EQ(got->Metadata, R"({"format": {"x": 1}})");
    EXPECT_EQ(got->CreatedAt, created.CreatedAt);
    // UpdatedAt must grow, because the updates ran in later transactions than the insert.
    EXPECT_GT(got->UpdatedAt, created.UpdatedAt);
    return Error();
  });

  // A status outside the vocabulary is the database's check violation.
  Error bad = TryInTenant(a_, [&](Queries& q) { return q.SetAssetStatus(ctx_, created.ID, "done", ""); });
  EXPECT_EQ(db::SQLState(bad), db::sqlstate::kCheckViolation) << bad.message();
  // Metadata that is not JSON is refused, not stored.
  bad = TryInTenant(a_, [&](Queries& q) {
    return q.SetAssetProbe(ctx_, created.ID, 1.0, 2, 3, 4, "", "", "not json");
  });
  EXPECT_EQ(db::SQLState(bad), db::sqlstate::kInvalidTextRepresentation) << bad.message();
}

TEST_F(QueriesTest, ListsPageNewestFirstAndAnOffsetPastTheEndIsEmpty) {
  // Three rows of each kind, each in its own transaction (its own now()).
  Uuid asset;
  for (int i = 0; i < 3; ++i) {
    InTenant(a_, [&](Queries& q) -> Error {
      auto a = q.CreateAsset(ctx_, a_, "a" + std::to_string(i), "created", "");
      if (!a.ok()) return a.error();
      // asset lives outside the lambda and is set only on the first pass, so all three jobs point
      // at the first asset.
      if (i == 0) asset = a->ID;
      auto j = q.CreateJob(ctx_, a_, asset, "transcode", "queued", "p" + std::to_string(i));
      if (!j.ok()) return j.error();
      auto e = q.CreateEvent(ctx_, a_, "e" + std::to_string(i), "{}");
      if (!e.ok()) return e.error();
      // a_ converts to the nullable tenant id, and std::nullopt leaves actor_id null.
      return q.CreateAuditEvent(ctx_, a_, std::nullopt, "x" + std::to_string(i), "", "{}", "");
    });
  }
  // Another tenant's rows never show up.
  MakeAsset(b_, "other");

  using Lister = std::function<Result<std::vector<std::string>>(Queries&, std::int32_t, std::int32_t)>;
  // Maps each row to one string field and passes a list error through unchanged, so every lister
  // returns the same shape.
  auto names = [](auto rows, auto field) -> Result<std::vector<std::string>> {
    if (!rows.ok()) return rows.error();
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(field(r));
    return out;
  };
  struct List {
    std::string name;
    std::string prefix;  // of the names given above
    Lister list;
  };
  const std::vector<List> lists = {
      {"ListAssets", "a",
       [&](Queries& q, std::int32_t l, std::int32_t o) {
         return names(q.ListAssets(ctx_, a_, l, o), [](const Asset& r) { return r.Name; });
       }},
      {"ListJobs", "p",
       [&](Queries& q, std::int32_t l, std::int32_t o) {
         return names(q.ListJobs(ctx_, a_, l, o), [](const Job& r) { return r.Preset; });
       }},
      {"ListEvents", "e",
       [&](Queries& q, std::int32_t l, std::int32_t o) {
         return names(q.ListEvents(ctx_, a_, l, o), [](const Event& r) { return r.Type; });
       }},
      {"ListAuditEvents", "x",
       [&](Queries& q, std::int32_t l, std::int32_t o) {
         return names(q.ListAuditEvents(ctx_, a_, l, o), [](const AuditEvent& r) { return r.Action; });
       }},
  };
  struct Page {
    std::int32_t limit, offset;
    std::vector<int> want;  // suffixes, newest first
  };
  // Traced over three rows with suffixes 2, 1, 0 (newest first): limit 2 at offset 2 leaves only
  // 0. Offsets 3 and 100 are at or past the end and yield empty lists.
  const std::vector<Page> pages = {{10, 0, {2, 1, 0}}, {2, 0, {2, 1}}, {2, 2, {0}}, {2, 3, {}}, {5, 100, {}}};
  for (const auto& l : lists) {
    for (const auto& p : pages) {
      InTenant(a_, [&](Queries& q) -> Error {
        auto got = l.list(q, p.limit, p.offset);
        if (!got.ok()) return got.error();
        std::vector<std::string> want;
        // The expected names are rebuilt from prefix and suffix, for example "p2", "p1" for the
        // jobs page {2, 0}.
        for (int i : p.want) want.push_back(l.prefix + std::to_string(i));
        EXPECT_EQ(*got, want) << l.name << " limit " << p.limit << " offset " << p.offset;
        return Error();
      });
    }
  }
}

TEST_F(QueriesTest, AnotherTenantsRowIsNotFoundAndNotDeleted) {
  Asset theirs = MakeAsset(b_, "theirs");
  Uuid their_job, their_user, their_hook;
  InTenant(b_, [&](Queries& q) -> Error {
    auto j = q.CreateJob(ctx_, b_, theirs.ID, "transcode", "queued", "default");
    auto u = q.CreateUser(ctx_, b_, "b@example.com", "hash", "B", "owner");
    auto w = q.CreateWebhook(ctx_, b_, "https://b.example/hook", "s", {}, true);
    // Any failed create collapses into one generic error. The individual results are not reported.
    if (!j.ok() || !u.ok() || !w.ok()) return Error::New("setup failed");
    their_job = j->ID;
    their_user = u->ID;
    their_hook = w->ID;
    return q.UpsertAssetKey(ctx_, theirs.ID, b_, "00", "11");
  });

  // Asked for with our tenant id, and even with theirs: row-level security
  // hides the row either way.
  for (const Uuid& claimed : {a_, b_}) {
    const std::vector<std::pair<std::string, std::function<Error(Queries&)>>> reads = {
        {"GetAsset", [&](Queries& q) { return q.GetAsset(ctx_, theirs.ID, claimed).error(); }},
        {"GetJob", [&](Queries& q) { return q.GetJob(ctx_, their_job, claimed).error(); }},
        {"GetUserByID", [&](Queries& q) { return q.GetUserByID(ctx_, their_user, claimed).error(); }},
        {"GetUserByEmail", [&](Queries& q) { return q.GetUserByEmail(ctx_, claimed, "b@example.com").error(); }},
        {"GetAssetKey", [&](Queries& q) { return q.GetAssetKey(ctx_, theirs.ID, claimed).error(); }},
    };
    for (const auto& [name, read] : reads) {
      Error e = TryInTenant(a_, read);
      EXPECT_EQ(e, db::ErrNoRows) << name << ": " << e.message();
    }
    // DeleteWebhook reports no affected count, so deleting a hidden row succeeds and leaves it in
    // place.
    InTenant(a_, [&](Queries& q) { return q.DeleteWebhook(ctx_, their_hook, claimed); });
  }
  // A random id that matches nothing also deletes without error.
  InTenant(a_, [&](Queries& q) { return q.DeleteWebhook(ctx_, Uuid::NewRandom().value(), a_); });
  // The admin sees b_'s webhook still there, the only row after both deletes.
  EXPECT_EQ(AdminCount("SELECT count(*) FROM webhooks"), 1);
}

TEST_F(QueriesTest, UsersAreUniquePerTenantByEmail) {
  InTenant(a_, [&](Queries& q) -> Error {
    auto u = q.CreateUser(ctx_, a_, "Owner@Example.com", "argon2id$x", "Owner", "owner");
    if (!u.ok()) return u.error();
    EXPECT_EQ(u->Status, "active");
    EXPECT_EQ(u->Role, "owner");
    auto by_email = q.GetUserByEmail(ctx_, a_, "Owner@Example.com");
    if (!by_email.ok()) return by_email.error();
    EXPECT_EQ(by_email->ID, u->ID);
    EXPECT_EQ(by_email->PasswordHash, "argon2id$x");
    // The address is matched exactly, without case folding.
    EXPECT_EQ(q.GetUserByEmail(ctx_, a_, "owner@example.com").error(), db::ErrNoRows);
    return Error();
  });
  Error dup = TryInTenant(a_, [&](Queries& q) {
    return q.CreateUser(ctx_, a_, "Owner@Example.com", "h", "Again", "viewer").error();
  });
  // The full text is compared, which pins both the constraint name and the driver's message
  // format.
  EXPECT_EQ(dup.message(),
            "ERROR: duplicate key value violates unique constraint \"users_tenant_id_email_key\" (SQLSTATE 23505)");
  // The same address succeeds in b_, so emails are unique only within a tenant.
  InTenant(b_, [&](Queries& q) { return q.CreateUser(ctx_, b_, "Owner@Example.com", "h", "", "viewer").error(); });
  Error role = TryInTenant(a_, [&](Queries& q) {
    return q.CreateUser(ctx_, a_, "x@example.com", "h", "", "superuser").error();
  });
  EXPECT_EQ(db::SQLState(role), db::sqlstate::kCheckViolation);
}

TEST_F(QueriesTest, TenantsBySlug) {
  // GetTenantBySlug runs on the pool's Queries, outside any tenant transaction.
  auto got = store_->Queries().GetTenantBySlug(ctx_, "alpha");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, a_);
  EXPECT_EQ(got->Name, "Alpha");
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(store_->Queries().GetTenantBySlug(ctx_, "gamma").error(), db::ErrNoRows);
  auto dup = store_->Queries().CreateTenant(ctx_, "Alpha 2", "alpha");
  EXPECT_EQ(db::SQLState(dup.error()), db::sqlstate::kUniqueViolation);
}

TEST_F(QueriesTest, JobsProgressAndCompletion) {
  Asset asset = MakeAsset(a_, "a");
  Job job;
  InTenant(a_, [&](Queries& q) -> Error {
    auto j = q.CreateJob(ctx_, a_, asset.ID, "transcode", "queued", "default");
    if (!j.ok()) return j.error();
    job = *j;
    return Error();
  });
  EXPECT_EQ(job.Status, "queued");
  EXPECT_EQ(job.Progress, 0);
  EXPECT_EQ(job.Attempts, 0);
  EXPECT_EQ(job.OutputKey, "");

  auto check = [&](const char* step, std::string_view status, std::int32_t progress, std::string_view output,
                   std::string_view error) {
    InTenant(a_, [&](Queries& q) -> Error {
      auto j = q.GetJob(ctx_, job.ID, a_);
      if (!j.ok()) return j.error();
      EXPECT_EQ(j->Status, status) << step;
      EXPECT_EQ(j->Progress, progress) << step;
      EXPECT_EQ(j->OutputKey, output) << step;
      EXPECT_EQ(j->Error, error) << step;
      return Error();
    });
  };
  // The first two steps run in separate transactions, and check then reads the combined result.
  InTenant(a_, [&](Queries& q) { return q.SetJobStatus(ctx_, job.ID, "running", ""); });
  InTenant(a_, [&](Queries& q) { return q.SetJobProgress(ctx_, job.ID, 40); });
  check("progress", "running", 40, "", "");
  InTenant(a_, [&](Queries& q) { return q.CompleteJob(ctx_, job.ID, "t/a/assets/b/hls/"); });
  check("complete", "completed", 100, "t/a/assets/b/hls/", "");
  // A late progress report puts a completed job back to running.
  InTenant(a_, [&](Queries& q) { return q.SetJobProgress(ctx_, job.ID, 99); });
  // The output key survives, because SetJobProgress writes only progress, status and updated_at.
  check("late progress", "running", 99, "t/a/assets/b/hls/", "");
  InTenant(a_, [&](Queries& q) { return q.SetJobStatus(ctx_, job.ID, "failed", "transcode: ffmpeg failed: exit 1"); });
  // A failure keeps progress 99 and the output key: SetJobStatus writes only status and error.
  check("fail", "failed", 99, "t/a/assets/b/hls/", "transcode: ffmpeg failed: exit 1");

  Error fk = TryInTenant(a_, [&](Queries& q) {
    // A random asset id refers to no asset, so the insert is refused by a foreign key.
    return q.CreateJob(ctx_, a_, Uuid::NewRandom().value(), "transcode", "queued", "default").error();
  });
  EXPECT_EQ(db::SQLState(fk), db::sqlstate::kForeignKeyViolation) << fk.message();
}

TEST_F(QueriesTest, UpsertAssetKeyTwiceKeepsOneRowWithTheSecondKey) {
  Asset asset = MakeAsset(a_, "a");
  InTenant(a_, [&](Queries& q) { return q.UpsertAssetKey(ctx_, asset.ID, a_, "aa", "bb"); });
  Time first_created;
  // The admin reads created_at because the key row type does not carry it. With one row in the
  // table, no WHERE clause is needed.
  ASSERT_FALSE(admin_->QueryRow(ctx_, "SELECT created_at FROM asset_keys").Scan(&first_created));
  InTenant(a_, [&](Queries& q) { return q.UpsertAssetKey(ctx_, asset.ID, a_, "cc", "dd"); });
  InTenant(a_, [&](Queries& q) -> Error {
    auto k = q.GetAssetKey(ctx_, asset.ID, a_);
    if (!k.ok()) return k.error();
    EXPECT_EQ(k->KeyHex, "cc");
    EXPECT_EQ(k->IvHex, "dd");
    return Error();
  });
  EXPECT_EQ(AdminCount("SELECT count(*) FROM asset_keys"), 1);
  Time created;
  ASSERT_FALSE(admin_->QueryRow(ctx_, "SELECT created_at FROM asset_keys").Scan(&created));
  // An unchanged created_at shows that the second call updated the existing row instead of
  // replacing it.
  EXPECT_EQ(created, first_created);
}

TEST_F(QueriesTest, WebhooksKeepTheirEventListsAndActiveFlag) {
  // These values need quoting or escaping in an array's text form: commas, quotes, backslashes,
  // blanks, the word NULL and the empty string.
  const std::vector<std::string> tricky = {"asset.ingested", "a,b", "quo\"te", "back\\slash", " ", "NULL", ""};
  Webhook on, off;
  InTenant(a_, [&](Queries& q) -> Error {
    auto w = q.CreateWebhook(ctx_, a_, "https://a.example/1", "sec", tricky, true);
    if (!w.ok()) return w.error();
    on = *w;
    return Error();
  });
  InTenant(a_, [&](Queries& q) -> Error {
    auto w = q.CreateWebhook(ctx_, a_, "https://a.example/2", "sec2", {}, false);
    if (!w.ok()) return w.error();
    off = *w;
    return Error();
  });
  EXPECT_EQ(on.Events, tricky);
  EXPECT_TRUE(on.Active);
  EXPECT_TRUE(off.Events.empty());
  EXPECT_FALSE(off.Active);
  // Seven elements stored shows that none was split, merged or dropped on the way in.
  EXPECT_EQ(AdminCount("SELECT cardinality(events) FROM webhooks WHERE url = 'https://a.example/1'"), 7);

  InTenant(a_, [&](Queries& q) -> Error {
    auto active = q.ListActiveWebhooksForTenant(ctx_, a_);
    auto all = q.ListWebhooks(ctx_, a_);
    if (!active.ok() || !all.ok()) return Error::New("list failed");
    // Sizes are checked before at(), so a wrong count ends the lambda with an error instead of
    // throwing.
    if (active->size() != 1 || all->size() != 2) return Errorf("{} active, {} in all", active->size(), all->size());
    EXPECT_EQ(active->at(0).ID, on.ID);
    EXPECT_EQ(active->at(0).Events, tricky);
    // off was created second, so newest first puts it at index 0.
    EXPECT_EQ(all->at(0).ID, off.ID);  // newest first
    EXPECT_EQ(all->at(1).Secret, "sec");
    return Error();
  });
  InTenant(a_, [&](Queries& q) { return q.DeleteWebhook(ctx_, on.ID, a_); });
  EXPECT_EQ(AdminCount("SELECT count(*) FROM webhooks"), 1);
}

TEST_F(QueriesTest, AuditRowsWithoutTenantStayInvisible) {
  auto actor = Uuid::NewRandom().value();
  InTenant(a_, [&](Queries& q) {
    return q.CreateAuditEvent(ctx_, db::NullableUuid(a_), db::NullableUuid(actor), "webhook.create", "w1",
                              R"({"url": "https://x"})", "10.0.0.1");
  });
  // Written by a privileged role: a system record with no tenant.
  ASSERT_TRUE(admin_->Exec(ctx_, "INSERT INTO audit_events (action) VALUES ('system')").ok());
  InTenant(a_, [&](Queries& q) -> Error {
    auto rows = q.ListAuditEvents(ctx_, a_, 10, 0);
    if (!rows.ok()) return rows.error();
    // Only the tenant's own row is listed. The system row is not.
    EXPECT_EQ(rows->size(), 1u);
    if (rows->size() == 1) {
      const AuditEvent& ev = rows->front();
      EXPECT_EQ(ev.TenantID, a_);
      EXPECT_EQ(ev.ActorID, actor);
      EXPECT_EQ(ev.Action, "webhook.create");
      EXPECT_EQ(ev.Target, "w1");
      EXPECT_EQ(ev.Metadata, R"({"url": "https://x"})");
      EXPECT_EQ(ev.Ip, "10.0.0.1");
    }
    // A null tenant filter compares tenant_id = NULL, which matches nothing, so even the
    // tenant-less row stays out.
    auto none = q.ListAuditEvents(ctx_, std::nullopt, 10, 0);
    if (!none.ok()) return none.error();
    EXPECT_TRUE(none->empty());
    return Error();
  });
}

// Adds one webhook and one event per tenant, so every delivery can point at rows of its own
// tenant.
class DeliveriesTest : public QueriesTest {
 protected:
  void SetUp() override {
    QueriesTest::SetUp();
    for (const Uuid& t : {a_, b_}) {
      InTenant(t, [&](Queries& q) -> Error {
        auto hook = q.CreateWebhook(ctx_, t, "https://h.example", "s", {"asset.ingested"}, true);
        auto ev = q.CreateEvent(ctx_, t, "asset.ingested", R"({"asset_id": "x"})");
        if (!hook.ok() || !ev.ok()) return Error::New("setup failed");
        hooks_[t] = hook->ID;
        events_[t] = ev->ID;
        return Error();
      });
    }
  }

  // A delivery of tenant t, then pushed into the given state by the admin.
  Uuid Delivery(const Uuid& t, const std::string& status, const std::string& due_in) {
    InTenant(t, [&](Queries& q) {
      return q.CreateDelivery(ctx_, t, hooks_[t], events_[t], "asset.ingested", R"({"n": 1})");
    });
    Uuid id;
    // Picks the newest delivery. Ties on created_at are broken by id so the query always yields a
    // single row.
    EXPECT_FALSE(admin_->QueryRow(ctx_, "SELECT id FROM webhook_deliveries ORDER BY created_at DESC, id LIMIT 1")
                     .Scan(&id));
    // A negative interval such as "-3 minutes" makes the row overdue, and "1 hour" puts it in the
    // future.
    auto r = admin_->Exec(ctx_,
                          "UPDATE webhook_deliveries SET status = $2, next_retry_at = now() + $3::interval WHERE id = $1",
                          {id, status, due_in});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return id;
  }

  std::map<Uuid, Uuid> hooks_, events_;
};

TEST_F(DeliveriesTest, TheSweepReadsDueRowsOfEveryTenantAndNothingElse) {
  Uuid a_pending = Delivery(a_, "pending", "-3 minutes");
  Uuid b_failed = Delivery(b_, "failed", "-2 minutes");
  Uuid a_failed_late = Delivery(a_, "failed", "1 hour");
  Delivery(a_, "delivered", "-10 minutes");
  Delivery(b_, "dead", "-10 minutes");
  Uuid b_fresh = Delivery(b_, "pending", "-1 minute");

  // A Queries over the pool takes the sweep path, so rows of both tenants are returned.
  auto due = store_->Queries().ClaimDueDeliveries(ctx_, 10);
  ASSERT_TRUE(due.ok()) << due.error().message();
  std::vector<Uuid> ids;
  for (const auto& d : *due) ids.push_back(d.ID);
  // Trace: due times -3, -2 and -1 minutes give a_pending, b_failed, b_fresh. a_failed_late is not
  // yet due, and the delivered and dead rows fail the status filter.
  EXPECT_EQ(ids, (std::vector<Uuid>{a_pending, b_failed, b_fresh}));  // earliest due first
  ASSERT_FALSE(due->empty());
  EXPECT_EQ(due->front().TenantID, a_);
  EXPECT_EQ(due->front().WebhookID, hooks_[a_]);
  EXPECT_EQ(due->front().EventID, events_[a_]);
  EXPECT_EQ(due->front().Payload, R"({"n": 1})");
  EXPECT_EQ(due->front().EventType, "asset.ingested");

  auto limited = store_->Queries().ClaimDueDeliveries(ctx_, 2);
  ASSERT_TRUE(limited.ok());
  // The limit cuts the same ordering down to its first two rows.
  EXPECT_EQ(limited->size(), 2u);

  // Inside a tenant transaction the same statement stays confined.
  InTenant(b_, [&](Queries& q) -> Error {
    // Over a tenant transaction there is no pool, so the read runs directly and sees only b_'s due
    // rows.
    auto mine = q.ClaimDueDeliveries(ctx_, 10);
    if (!mine.ok()) return mine.error();
    std::vector<Uuid> got;
    for (const auto& d : *mine) got.push_back(d.ID);
    EXPECT_EQ(got, (std::vector<Uuid>{b_failed, b_fresh}));
    return Error();
  });

  // A failed row comes back once its retry time has passed.
  ASSERT_TRUE(admin_->Exec(ctx_, "UPDATE webhook_deliveries SET next_retry_at = now() - interval '1 second' WHERE id = $1",
                           {a_failed_late})
                  .ok());
  auto later = store_->Queries().ClaimDueDeliveries(ctx_, 10);
  ASSERT_TRUE(later.ok());
  // Four rows: the three from before plus a_failed_late, whose retry time is now in the past.
  EXPECT_EQ(later->size(), 4u);
}

TEST_F(DeliveriesTest, RetriesAndDeliveryCountAttempts) {
  // "0 seconds" makes the delivery due at the admin update's now().
  Uuid id = Delivery(a_, "pending", "0 seconds");
  // Truncating to microseconds matches the database's timestamp precision, so the equality check
  // below can hold.
  auto next = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() + 30s);
  InTenant(a_, [&](Queries& q) { return q.ScheduleRetry(ctx_, id, "failed", 503, "http 503", next); });
  InTenant(a_, [&](Queries& q) -> Error {
    auto rows = q.ClaimDueDeliveries(ctx_, 10);
    if (!rows.ok()) return rows.error();
    EXPECT_TRUE(rows->empty());  // not due for 30 s
    return Error();
  });
  WebhookDelivery d;
  // The admin reads every column of the row directly, because no Queries statement fetches a
  // delivery by id.
  auto read = [&] {
    Error e = admin_->QueryRow(ctx_,
                               "SELECT id, tenant_id, webhook_id, event_id, event_type, payload, status, attempts, "
                               "last_status, last_error, next_retry_at, created_at, updated_at FROM "
                               "webhook_deliveries WHERE id = $1",
                               {id})
                  .Scan(&d.ID, &d.TenantID, &d.WebhookID, &d.EventID, &d.EventType, &d.Payload, &d.Status,
                        &d.Attempts, &d.LastStatus, &d.LastError, &d.NextRetryAt, &d.CreatedAt, &d.UpdatedAt);
    ASSERT_FALSE(e) << e.message();
  };
  read();
  EXPECT_EQ(d.Status, "failed");
  // Attempts goes from 0 to 1, from ScheduleRetry's increment in SQL.
  EXPECT_EQ(d.Attempts, 1);
  EXPECT_EQ(d.LastStatus, 503);
  EXPECT_EQ(d.LastError, "http 503");
  EXPECT_EQ(d.NextRetryAt, next);
  EXPECT_GT(d.UpdatedAt, d.CreatedAt);

  InTenant(a_, [&](Queries& q) { return q.MarkDelivered(ctx_, id, 204); });
  read();
  EXPECT_EQ(d.Status, "delivered");
  EXPECT_EQ(d.Attempts, 2);
  EXPECT_EQ(d.LastStatus, 204);
  // MarkDelivered does not touch last_error, so the earlier message stays.
  EXPECT_EQ(d.LastError, "http 503");

  Error bad = TryInTenant(a_, [&](Queries& q) { return q.ScheduleRetry(ctx_, id, "lost", 0, "", next); });
  // "lost" is not an allowed status, so the database's check refuses the update.
  EXPECT_EQ(db::SQLState(bad), db::sqlstate::kCheckViolation);
}

}  // namespace
}  // namespace selvarinth::sqlcgen
