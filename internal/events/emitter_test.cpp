// The outbox against real PostgreSQL (as selvarinth_app) and Redis.
#include "internal/events/emitter.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/pgtest/pgtest.h"
#include "internal/testutil/env.h"

namespace selvarinth::events {
namespace {

using namespace std::chrono_literals;
using db::Uuid;

// The table pins the matching rule down: an empty list takes every type, and an entry matches only
// when equal byte for byte, so "job.*" is no wildcard, "job." no prefix and "Job.Failed" no
// case-insensitive match.
TEST(Subscribed, EmptyListTakesAllElseExactEntries) {
  struct Case {
    std::vector<std::string> list;
    const char* type;
    bool want;
  } cases[] = {
      {{}, "job.failed", true},
      {{"job.failed"}, "job.failed", true},
      {{"job.failed"}, "job.completed", false},
      {{"job.*"}, "job.failed", false},
      {{"job."}, "job.failed", false},
      {{"Job.Failed"}, "job.failed", false},
      {{"asset.ingested", "job.failed"}, "job.failed", true},
  };
  // Streaming c.type names the failing case, since several cases share a type.
  for (const auto& c : cases) EXPECT_EQ(subscribed(c.list, c.type), c.want) << c.type;
}

class EmitterTest : public ::testing::Test {
 protected:
  // Each test gets a freshly migrated database, one tenant named "acme" and a Redis connection;
  // the store runs on the app pool while admin_ reads tables directly in Count and Deliveries.
  void SetUp() override {
    auto pg = pgtest::OpenMigrated();
    ASSERT_TRUE(pg.ok()) << pg.error().message();
    db_.emplace(std::move(pg->db));
    admin_ = std::move(pg->admin);
    app_ = std::move(pg->app);
    store_.emplace(*app_);
    auto t = store_->Queries().CreateTenant(ctx_, "acme", "acme");
    ASSERT_TRUE(t.ok());
    tenant_ = t->ID;
    auto rdb = redis::Connect(ctx_, testutil::RedisURL(5));
    ASSERT_TRUE(rdb.ok()) << rdb.error().message();
    rdb_ = std::move(*rdb);
  }

  // Creates a webhook of the fixture tenant inside a tenant transaction, the same path application
  // code takes; on failure the test is marked failed and a default Uuid comes back.
  Uuid Webhook(std::vector<std::string> types, bool active) {
    Uuid id;
    Error e = store_->WithTenantTx(ctx_, tenant_, [&](sqlcgen::Queries& q) -> Error {
      auto w = q.CreateWebhook(ctx_, tenant_, "https://hooks.example/x", "secret", types, active);
      if (!w.ok()) return w.error();
      id = w->ID;
      return Error();
    });
    EXPECT_FALSE(e) << e.message();
    return id;
  }

  // Yields -1 when the query or scan fails, which no count assertion accepts.
  std::int64_t Count(std::string_view table) {
    std::int64_t n = -1;
    Error e = admin_->QueryRow(ctx_, std::string("SELECT count(*) FROM ") + std::string(table)).Scan(&n);
    EXPECT_FALSE(e) << e.message();
    return n;
  }

  // (webhook id, event id, event type, payload, status, attempts) of every delivery.
  std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, int>> Deliveries() {
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, int>> out;
    // Ordering by webhook id keeps the row order stable between runs.
    auto rows = admin_->Query(ctx_,
                              "SELECT webhook_id::text, event_id::text, event_type, payload::text, status, attempts "
                              "FROM webhook_deliveries ORDER BY webhook_id");
    EXPECT_TRUE(rows.ok());
    while (rows.ok() && rows->Next()) {
      std::string w, ev, type, payload, status;
      std::int32_t attempts = 0;
      EXPECT_FALSE(rows->Scan(&w, &ev, &type, &payload, &status, &attempts));
      out.emplace_back(w, ev, type, payload, status, attempts);
    }
    return out;
  }

  Context ctx_;
  std::optional<pgtest::Database> db_;
  std::unique_ptr<db::Pool> admin_, app_;
  std::optional<store::Store> store_;
  std::unique_ptr<redis::Client> rdb_;
  Uuid tenant_;
};

TEST_F(EmitterTest, WithoutWebhooksOneEventAndTheWakeUp) {
  // Subscribing before Emit matters: Redis pub/sub keeps no messages for subscribers that join
  // later, so the wake-up would be lost.
  auto sub = rdb_->Subscribe(ctx_, {std::string(kWakeUpChannel)});
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  Emitter emitter(*store_, rdb_.get());
  ASSERT_FALSE(emitter.Emit(ctx_, tenant_, kAssetIngested, {{"asset_id", "a1"}}));
  // With no webhooks the event row is still written and no delivery exists.
  EXPECT_EQ(Count("events"), 1);
  EXPECT_EQ(Count("webhook_deliveries"), 0);
  std::string type, payload;
  ASSERT_FALSE(admin_->QueryRow(ctx_, "SELECT type, payload::text FROM events").Scan(&type, &payload));
  EXPECT_EQ(type, "asset.ingested");
  EXPECT_EQ(payload, R"({"asset_id": "a1"})");
  // The five-second deadline makes a missing wake-up fail the test instead of hanging it.
  auto [wait, cancel] = WithTimeout(ctx_, 5s);
  auto msg = (*sub)->Receive(wait);
  cancel();
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(msg->payload, "1");
}

TEST_F(EmitterTest, OneDeliveryPerSubscribedActiveWebhook) {
  // Five webhooks cover each case: all types, another exact type, an entry that looks like a
  // pattern, an inactive catch-all, and a list holding the emitted type; only all and completed
  // should get a delivery.
  Uuid all = Webhook({}, true);
  Uuid failures_only = Webhook({"job.failed"}, true);
  Uuid pattern = Webhook({"job.*"}, true);
  Uuid inactive = Webhook({}, false);
  Uuid completed = Webhook({"job.completed", "asset.ingested"}, true);
  Emitter emitter(*store_, rdb_.get());
  ASSERT_FALSE(emitter.Emit(ctx_, tenant_, kJobCompleted, {{"job_id", "j1"}, {"asset_id", "a1"}}));
  auto got = Deliveries();
  std::set<std::string> hooks;
  for (const auto& [w, ev, type, payload, status, attempts] : got) {
    hooks.insert(w);
    EXPECT_EQ(type, "job.completed");
    EXPECT_EQ(payload, R"({"job_id": "j1", "asset_id": "a1"})");
    EXPECT_EQ(status, "pending");
    EXPECT_EQ(attempts, 0);
    // Comparing with the first row's event id checks that every delivery references one event row.
    EXPECT_EQ(ev, std::get<1>(got.front()));  // both reference the one event
  }
  EXPECT_EQ(hooks, (std::set<std::string>{all.String(), completed.String()}));
  EXPECT_FALSE(hooks.count(failures_only.String()) || hooks.count(pattern.String()) || hooks.count(inactive.String()));
  std::string text;
  ASSERT_FALSE(admin_->QueryRow(ctx_, "SELECT payload::text FROM events").Scan(&text));
  EXPECT_EQ(Count("events"), 1);
}

TEST_F(EmitterTest, AFailingDeliveryInsertLeavesNothing) {
  // Two catch-all webhooks make Emit attempt two delivery inserts for the one event, so the
  // trigger below fails the second after the first has gone in.
  Webhook({}, true);
  Webhook({}, true);
  // The second delivery insert of any event fails.
  ASSERT_FALSE(pgtest::ExecScript(db_->AdminURL(), R"(
    CREATE FUNCTION refuse_second() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
    BEGIN
      IF EXISTS (SELECT 1 FROM webhook_deliveries WHERE event_id = NEW.event_id) THEN
        RAISE EXCEPTION 'second delivery refused';
      END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER refuse_second BEFORE INSERT ON webhook_deliveries
      FOR EACH ROW EXECUTE FUNCTION refuse_second();)"));
  Emitter emitter(*store_, rdb_.get());
  Error err = emitter.Emit(ctx_, tenant_, kJobFailed, {{"job_id", "j"}});
  // The trigger's message must come back in the error, and the zero counts show that the event and
  // the first delivery were rolled back with it.
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("second delivery refused"), std::string::npos) << err.message();
  EXPECT_EQ(Count("events"), 0);
  EXPECT_EQ(Count("webhook_deliveries"), 0);
}

TEST_F(EmitterTest, NoRedisClientStillWritesTheRows) {
  Webhook({}, true);
  // A null Redis client only skips the wake-up; the rows are written as usual.
  Emitter emitter(*store_, nullptr);
  ASSERT_FALSE(emitter.Emit(ctx_, tenant_, kAssetIngested, {{"asset_id", "a2"}}));
  EXPECT_EQ(Count("events"), 1);
  EXPECT_EQ(Count("webhook_deliveries"), 1);
}

TEST_F(EmitterTest, AnotherTenantsWebhooksAreNotTouched) {
  // The other tenant's catch-all webhook would match any type, so zero deliveries shows that Emit
  // looks only at the emitting tenant's webhooks.
  auto other = store_->Queries().CreateTenant(ctx_, "other", "other");
  ASSERT_TRUE(other.ok());
  Error e = store_->WithTenantTx(ctx_, other->ID, [&](sqlcgen::Queries& q) -> Error {
    return q.CreateWebhook(ctx_, other->ID, "https://other.example", "s", {}, true).error();
  });
  ASSERT_FALSE(e) << e.message();
  Emitter emitter(*store_, rdb_.get());
  ASSERT_FALSE(emitter.Emit(ctx_, tenant_, kAssetIngested, {{"asset_id", "a3"}}));
  EXPECT_EQ(Count("webhook_deliveries"), 0);
}

}  // namespace
}  // namespace selvarinth::events
