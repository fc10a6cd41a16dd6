/*
 * Runs Pool against a throwaway PostgreSQL database from pgtest, with an admin pool that creates
 * the items table and reads pg_stat_activity and row counts. Each pool under test sets its own
 * application_name, so the server's count of its connections can be compared with Stat(). The
 * tests cover where Connect fails, deadlines and cancellation while connecting, waiting and
 * running, and the connection cap under many threads. They also cover how transactions end, the
 * prepared-statement cache under schema changes, replacement of a connection the server ended, and
 * Close.
 */
#include "internal/db/pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/pgtest/pgtest.h"

namespace selvarinth::db {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  // Each test gets its own database; admin_ connects with the admin URL and creates the table the
  // tests share.
  void SetUp() override {
    auto d = pgtest::Database::Create();
    ASSERT_TRUE(d.ok()) << d.error().message();
    db_.emplace(std::move(*d));
    auto admin = Connect(ctx_, db_->AdminURL());
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_->Exec(ctx_, "CREATE TABLE items (id int PRIMARY KEY, note text NOT NULL DEFAULT '')").ok());
  }

  // A pool on the test database whose connections carry `app` as their
  // application name, so the server's view of them can be checked.
  std::unique_ptr<Pool> Open(std::string_view app, std::string_view extra = "") {
    // Pool settings passed in `extra` ride in the same query string as application_name.
    std::string query = "application_name=" + std::string(app);
    if (!extra.empty()) query += "&" + std::string(extra);
    auto p = Connect(ctx_, db_->URL("postgres", query));
    EXPECT_TRUE(p.ok()) << p.error().message();
    // A failed connect is reported here and yields null, which the callers' ASSERT_TRUE(pool)
    // turns into a stop.
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Returns -1 when the query fails.
  std::int64_t Scalar(const std::string& sql) {
    std::int64_t n = -1;
    Error e = admin_->QueryRow(ctx_, sql).Scan(&n);
    EXPECT_FALSE(e) << e.message();
    return n;
  }

  std::int64_t ServerConnections(std::string_view app) {
    // Counts server backends by application name, so idle and busy connections alike are seen.
    return Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + std::string(app) + "'");
  }

  Context ctx_;
  std::optional<pgtest::Database> db_;
  std::unique_ptr<Pool> admin_;
};

TEST_F(PoolTest, ConnectReportsWhereItFailed) {
  struct Case {
    std::string url;
    std::string prefix;
    std::string contains;
  };
  // One case per stage. A URL libpq cannot parse fails in New, while a closed port and a missing
  // database fail in the ping; the third URL is the test database URL with its name replaced.
  const std::vector<Case> cases = {
      {"postgres://u:pw@[::1/db", "db: new pool: ", "end of string reached"},
      {"postgres://postgres@127.0.0.1:1/postgres?sslmode=disable", "db: ping: ", "Connection refused"},
      {db_->URL("postgres").replace(db_->URL("postgres").find(db_->name()), db_->name().size(), "no_such_db"),
       "db: ping: ", "database \"no_such_db\" does not exist"},
  };
  for (const auto& c : cases) {
    auto p = Connect(ctx_, c.url);
    ASSERT_FALSE(p.ok()) << c.url;
    EXPECT_TRUE(p.error().message().starts_with(c.prefix)) << p.error().message();
    EXPECT_NE(p.error().message().find(c.contains), std::string::npos) << p.error().message();
  }
}

TEST_F(PoolTest, ConnectingHonoursTheDeadline) {
  // A listener that never answers: the TCP handshake succeeds, the
  // server's greeting never comes.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  // Port 0 was bound, so the port the kernel chose is read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "postgres://postgres@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x?sslmode=disable";

  auto start = Clock::now();
  // Only the 300ms context deadline can end this wait, since the URL sets no connect_timeout.
  auto [ctx, cancel] = WithTimeout(ctx_, 300ms);
  auto p = Connect(ctx, url);
  cancel();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "db: ping: context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 3s);

  // connect_timeout in the URL bounds it without any deadline.
  start = Clock::now();
  // connect_timeout=2 with no deadline; the 5s bound leaves room for it.
  auto q = Connect(ctx_, url + "&connect_timeout=2");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().message(), "db: ping: timeout expired");
  EXPECT_LT(Clock::now() - start, 5s);
  close(fd);
}

TEST_F(PoolTest, SizeIsCappedAndWaitersHonourTheirContext) {
  auto pool = Open("captest", "pool_max_conns=2");
  ASSERT_TRUE(pool);
  // Both connections are held by open transactions, filling the cap of 2.
  auto a = pool->Begin(ctx_);
  auto b = pool->Begin(ctx_);
  ASSERT_TRUE(a.ok() && b.ok());

  auto [short_ctx, cancel] = WithTimeout(ctx_, 200ms);
  // A third caller must wait, and gives up at its deadline with ErrDeadlineExceeded.
  auto c = pool->Begin(short_ctx);
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ErrDeadlineExceeded);

  auto [cctx, cancel2] = WithCancel(ctx_);
  std::thread canceller([&, cancel2 = cancel2] {
    std::this_thread::sleep_for(100ms);
    cancel2();
  });
  // Pool's own Query waits as well, and a cancel from another thread ends the wait with
  // ErrCanceled.
  auto d = pool->Query(cctx, "SELECT 1");
  canceller.join();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), ErrCanceled);

  // A waiter gets the connection as soon as one comes back.
  std::thread committer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(a->Commit(ctx_));
  });
  auto [wctx, cancel3] = WithTimeout(ctx_, 5s);
  // The commit after 100ms hands a's connection to this waiter, so total stays 2 instead of a
  // third connection being opened.
  auto e = pool->Begin(wctx);
  committer.join();
  cancel3();
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(pool->Stat().total, 2);
  EXPECT_EQ(ServerConnections("captest"), 2);
}

TEST_F(PoolTest, ManyThreadsShareTheCappedPool) {
  auto pool = Open("sharetest", "pool_max_conns=3");
  ASSERT_TRUE(pool);
  std::atomic<int> failures{0};
  std::atomic<int> peak{0};
  std::vector<std::thread> threads;
  // 8 threads each run 40 inserts against 3 connections. Each thread also samples Stat().total and
  // records the highest value seen.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        int key = t * 1000 + i;
        if (!pool->Exec(ctx_, "INSERT INTO items (id) VALUES ($1)", {key}).ok()) ++failures;
        int total = pool->Stat().total;
        int seen = peak.load();
        // compare_exchange_weak reloads seen on failure, so the loop ends once peak is at least
        // total.
        while (total > seen && !peak.compare_exchange_weak(seen, total)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 3);
  // 8 × 40 = 320 rows; the keys t*1000+i never collide, so every insert must succeed.
  EXPECT_EQ(Scalar("SELECT count(*) FROM items"), 8 * 40);
  EXPECT_LE(ServerConnections("sharetest"), 3);
}

TEST_F(PoolTest, ARunningStatementStopsOnCancelAndDeadline) {
  // With a single connection every statement here uses the same one, so the final SELECT shows the
  // cancelled statements left it usable.
  auto pool = Open("canceltest", "pool_max_conns=1");
  ASSERT_TRUE(pool);

  auto start = Clock::now();
  auto [dctx, cancel] = WithTimeout(ctx_, 300ms);
  auto r = pool->Exec(dctx, "SELECT pg_sleep(30)");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrDeadlineExceeded);
  // 5s is far below pg_sleep(30), so the statement cannot have run to its end.
  EXPECT_LT(Clock::now() - start, 5s);

  auto [cctx, cancel2] = WithCancel(ctx_);
  std::thread canceller([cancel2 = cancel2] {
    std::this_thread::sleep_for(200ms);
    cancel2();
  });
  start = Clock::now();
  r = pool->Exec(cctx, "SELECT pg_sleep(30)");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrCanceled);
  EXPECT_LT(Clock::now() - start, 5s);

  // The server stopped the statements, and the one connection serves on.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'canceltest' AND state = 'active'"),
            0);
  std::int32_t one = 0;
  EXPECT_FALSE(pool->QueryRow(ctx_, "SELECT 1").Scan(&one));
  EXPECT_EQ(one, 1);
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST_F(PoolTest, TransactionsCommitRollBackAndCleanUp) {
  auto pool = Open("txtest", "pool_max_conns=1");
  ASSERT_TRUE(pool);
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO items (id) VALUES (1)").ok());
    // Dropped without commit.
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM items"), 0);
  // The connection came back outside any transaction: this insert commits
  // by itself.
  ASSERT_TRUE(pool->Exec(ctx_, "INSERT INTO items (id) VALUES (2)").ok());
  EXPECT_EQ(Scalar("SELECT count(*) FROM items WHERE id = 2"), 1);

  // A transaction whose statement failed cannot commit.
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    // The second insert of id 3 breaks the primary key, which aborts the server-side transaction.
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO items (id) VALUES (3)").ok());
    auto dup = tx->Exec(ctx_, "INSERT INTO items (id) VALUES (3)");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message(),
              "ERROR: duplicate key value violates unique constraint \"items_pkey\" (SQLSTATE 23505)");
    // SQLState still finds the code through the Wrap layer.
    EXPECT_EQ(SQLState(Wrap("outer", dup.error())), sqlstate::kUniqueViolation);
    // Commit ends the Tx even when it fails, so afterwards both Exec and Rollback report
    // ErrTxClosed.
    EXPECT_EQ(tx->Commit(ctx_), ErrTxCommitRollback);
    EXPECT_EQ(tx->Exec(ctx_, "SELECT 1").error(), ErrTxClosed);
    EXPECT_EQ(tx->Rollback(ctx_), ErrTxClosed);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM items WHERE id = 3"), 0);

  // A cancelled statement inside a transaction takes the transaction down.
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO items (id) VALUES (4)").ok());
    auto [dctx, cancel] = WithTimeout(ctx_, 200ms);
    // The deadline stops pg_sleep, and the insert of 4 is lost with the transaction.
    EXPECT_EQ(tx->Exec(dctx, "SELECT pg_sleep(30)").error(), ErrDeadlineExceeded);
    cancel();
    EXPECT_EQ(tx->Commit(ctx_), ErrTxCommitRollback);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM items WHERE id = 4"), 0);

  auto ro = pool->Begin(ctx_, TxOptions{.read_only = true});
  ASSERT_TRUE(ro.ok());
  auto w = ro->Exec(ctx_, "INSERT INTO items (id) VALUES (5)");
  ASSERT_FALSE(w.ok());
  // The read-only transaction refuses the write; Rollback then succeeds and frees the connection
  // for the next Begin.
  EXPECT_EQ(SQLState(w.error()), "25006");
  EXPECT_FALSE(ro->Rollback(ctx_));

  auto ok = pool->Begin(ctx_);
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->Exec(ctx_, "INSERT INTO items (id, note) VALUES (6, 'kept')").ok());
  auto tag = ok->Exec(ctx_, "UPDATE items SET note = note WHERE id IN (2, 6)");
  ASSERT_TRUE(tag.ok());
  // Both rows match, including id 2 committed earlier, so 2 rows are affected even though no value
  // changes.
  EXPECT_EQ(tag->RowsAffected(), 2);
  EXPECT_FALSE(ok->Commit(ctx_));
  EXPECT_EQ(Scalar("SELECT count(*) FROM items WHERE id = 6"), 1);
}

TEST_F(PoolTest, PreparedStatementsFollowSchemaChanges) {
  ASSERT_TRUE(admin_->Exec(ctx_, "INSERT INTO items (id, note) VALUES (1, 'one')").ok());
  auto pool = Open("preparetest", "pool_max_conns=1");
  ASSERT_TRUE(pool);
  auto columns = [&](db::DBTX& on) -> Result<int> {
    auto rows = on.Query(ctx_, "SELECT * FROM items WHERE id = $1", {1});
    if (!rows.ok()) return rows.error();
    return rows->FieldCount();
  };
  // items has id and note, so 2 columns; the cached prepared statement shows as one row in
  // pg_prepared_statements.
  auto before = columns(*pool);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_EQ(*before, 2);
  std::int64_t kept = -1;
  ASSERT_FALSE(pool->QueryRow(ctx_, "SELECT count(*) FROM pg_prepared_statements").Scan(&kept));
  EXPECT_EQ(kept, 1);

  // The table changes under the cached statement: outside a transaction
  // the statement is prepared again and answers with the new shape...
  ASSERT_TRUE(admin_->Exec(ctx_, "ALTER TABLE items ADD COLUMN extra int").ok());
  auto after = columns(*pool);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, 3);
  // ...inside one, the transaction fails once and the next one works.
  ASSERT_TRUE(admin_->Exec(ctx_, "ALTER TABLE items ADD COLUMN more int").ok());
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    // Inside a transaction the stale statement fails and the Tx is rolled back at the end of the
    // block; the next transaction sees the new shape.
    auto r = columns(*tx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(SQLState(r.error()), "0A000");
  }
  auto tx = pool->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  auto r = columns(*tx);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 4);
  ASSERT_FALSE(tx->Commit(ctx_));

  // A statement someone deallocated is prepared again as well.
  ASSERT_TRUE(pool->Exec(ctx_, "DEALLOCATE ALL").ok());
  auto again = columns(*pool);
  ASSERT_TRUE(again.ok()) << again.error().message();

  // With the cache off nothing is kept on the server.
  auto plain = Open("noprepare", "pool_max_conns=1&statement_cache_capacity=0");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(columns(*plain).ok());
  ASSERT_FALSE(plain->QueryRow(ctx_, "SELECT count(*) FROM pg_prepared_statements").Scan(&kept));
  EXPECT_EQ(kept, 0);
}

TEST_F(PoolTest, AConnectionTheServerEndedIsReplaced) {
  auto pool = Open("killtest", "pool_max_conns=1");
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec(ctx_, "SELECT 1").ok());
  // pg_terminate_backend ends the pool's one idle connection. The loop then waits up to about 1s
  // (50 × 20ms) for the backend to disappear.
  EXPECT_EQ(Scalar("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'killtest'"),
            1);
  for (int i = 0; i < 50 && ServerConnections("killtest") > 0; ++i) std::this_thread::sleep_for(20ms);
  std::int32_t one = 0;
  // The pool drops the dead connection and answers on a new one.
  Error e = pool->QueryRow(ctx_, "SELECT 1").Scan(&one);
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(one, 1);
}

TEST_F(PoolTest, CloseEndsEveryConnection) {
  auto pool = Open("closetest", "pool_max_conns=4");
  ASSERT_TRUE(pool);
  {
    auto a = pool->Begin(ctx_);
    auto b = pool->Begin(ctx_);
    ASSERT_TRUE(a.ok() && b.ok());
  }
  EXPECT_EQ(pool->Stat().idle, 2);
  pool->Close();
  // The server may take a moment to drop the backends after Close returns, so the count is polled.
  for (int i = 0; i < 50 && ServerConnections("closetest") > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ServerConnections("closetest"), 0);
  EXPECT_EQ(pool->Exec(ctx_, "SELECT 1").error(), ErrPoolClosed);
  EXPECT_EQ(pool->Begin(ctx_).error(), ErrPoolClosed);
}

}  // namespace
}  // namespace selvarinth::db
