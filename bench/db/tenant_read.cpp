// The tenant read path under load: begin, declare the tenant, GetAsset,
// commit (store::Store::WithTenantTx), from many threads through one pool.
//
//   selvarinth_db_bench setup URL           migrate, seed one tenant and asset;
//                                           prints "<tenant> <asset>"
//   selvarinth_db_bench run URL TENANT ASSET THREADS SECONDS
//                                           prints "tps=<transactions per second>"
// bench/db/run.sh drives both and compares with pgbench.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/migrate.h"
#include "internal/db/pool.h"
#include "internal/store/store.h"

using namespace selvarinth;

namespace {

// Prints the failed step and the error's message to stderr and returns 1 for the caller to use as
// the exit status.
int Fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

// Migrates first so the tables exist, creates the tenant outside any tenant transaction and the
// asset inside one, then prints the two ids that the run mode takes as TENANT and ASSET.
int Setup(const std::string& url) {
  if (auto e = db::Migrate(url)) return Fail("migrate", e);
  auto pool = db::Connect(Context(), url);
  if (!pool.ok()) return Fail("connect", pool.error());
  store::Store st(**pool);
  auto t = st.Queries().CreateTenant(Context(), "Bench", "bench");
  if (!t.ok()) return Fail("create tenant", t.error());
  db::Uuid asset;
  // asset is filled in by the lambda and means something only when e comes back empty; the
  // lambda's returned error is the one WithTenantTx reports.
  Error e = st.WithTenantTx(Context(), t->ID, [&](sqlcgen::Queries& q) -> Error {
    auto a = q.CreateAsset(Context(), t->ID, "bench.mp4", "ready", "t/x/assets/y/source.mp4");
    if (!a.ok()) return a.error();
    asset = a->ID;
    return q.SetAssetProbe(Context(), asset, 10.0, 123456, 1280, 720, "h264", "aac", R"({"format":{}})");
  });
  if (e) return Fail("create asset", e);
  std::printf("%s %s\n", t->ID.String().c_str(), asset.String().c_str());
  return 0;
}

int Run(const std::string& url, db::Uuid tenant, db::Uuid asset, int threads, int seconds) {
  auto pool = db::Connect(Context(), url);
  if (!pool.ok()) return Fail("connect", pool.error());
  store::Store st(**pool);
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      Context ctx;
      // A per-thread tally that is added to done once at the end, so the shared atomic is touched
      // once per worker and not once per transaction.
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Error e = st.WithTenantTx(ctx, tenant, [&](sqlcgen::Queries& q) -> Error {
          auto a = q.GetAsset(ctx, asset, tenant);
          return a.ok() ? Error() : a.error();
        });
        if (e) {
          // fetch_add returns the previous count, so only the first failure is printed; later ones
          // are only counted.
          if (failed.fetch_add(1) == 0) std::fprintf(stderr, "transaction failed: %s\n", e.message().c_str());
          continue;
        }
        // A transaction is counted when counting is true as it completes, so those that finish in
        // the warm-up second or after the window closes are left out.
        if (counting.load(std::memory_order_relaxed)) ++mine;
      }
      done += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: every connection open
  counting = true;
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  counting = false;
  // The measured window is the divisor, not SECONDS, so oversleeping lowers the figure: 12000
  // transactions over 10.2 s print tps=1176.5.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& w : workers) w.join();
  // A single failed transaction makes the whole run report an error and exit 1 with no tps line.
  if (failed > 0) return Fail("run", Errorf("{} transactions failed", failed.load()));
  std::printf("tps=%.1f\n", static_cast<double>(done.load()) / elapsed);
  return 0;
}

// from_chars leaves v at 0 when no digits parse and stops at the first non-digit, so "x" gives 0
// and "8s" gives 8.
int Int(const char* s) {
  int v = 0;
  std::from_chars(s, s + std::char_traits<char>::length(s), v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "setup") return Setup(args[1]);
  if (args.size() == 6 && args[0] == "run") {
    auto tenant = db::Uuid::Parse(args[2]);
    auto asset = db::Uuid::Parse(args[3]);
    int threads = Int(argv[5]);
    int seconds = Int(argv[6]);
    // Unparsable ids, and counts that parse as zero or less, fall through to the usage message
    // with status 2.
    if (tenant && asset && threads > 0 && seconds > 0) return Run(args[1], *tenant, *asset, threads, seconds);
  }
  std::fprintf(stderr, "usage: %s setup URL | run URL TENANT ASSET THREADS SECONDS\n", argv[0]);
  return 2;
}
