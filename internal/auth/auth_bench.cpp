// The two costs of authentication: one argon2id derivation per login, one
// token verification per protected request.
#include <benchmark/benchmark.h>

#include "internal/auth/jwt.h"
#include "internal/auth/password.h"

namespace selvarinth::auth {
namespace {

void BM_HashPassword(benchmark::State& state) {
  // Outside the timing: the random source's first use sets OpenSSL up, which
  // a running server has long done.
  (void)HashPassword("warm-up");
  for (auto _ : state) {
    auto h = HashPassword("bench-password");
    if (!h.ok()) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyToken(benchmark::State& state) {
  JWTIssuer jwt = NewJWTIssuer("a-32-byte-jwt-secret-00000000000", std::chrono::minutes(15));
  auto token = jwt.Issue(*db::Uuid::Parse("0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10"),
                         *db::Uuid::Parse("c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8"), "owner");
  for (auto _ : state) {
    auto c = jwt.Verify(*token);
    if (!c.ok()) state.SkipWithError("token did not verify");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_VerifyToken);

}  // namespace
}  // namespace selvarinth::auth
