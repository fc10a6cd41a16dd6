// Verify runs on every playlist, segment and key request of the edge.
#include <benchmark/benchmark.h>

#include <ctime>

#include "internal/playtoken/signer.h"

namespace selvarinth::playtoken {
namespace {

// Measures the accepted path. The token is unbound, so the address passed here does not change the
// outcome.
void BM_Verify(benchmark::State& state) {
  Signer s = New("a-32-byte-playback-secret-000000");
  std::string token = s.Sign("0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10", "c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8", "",
                             std::time(nullptr) + 14400);
  for (auto _ : state) {
    auto t = s.Verify(token, "203.0.113.9");
    if (!t.ok()) state.SkipWithError("token did not verify");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Verify);

// Measures the refusal of a well-formed token signed with another secret: the payload is decoded
// and the tag recomputed before the comparison fails.
void BM_VerifyForged(benchmark::State& state) {
  Signer s = New("a-32-byte-playback-secret-000000");
  std::string token = New("another-secret").Sign("0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10",
                                                 "c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8", "", std::time(nullptr) + 14400);
  for (auto _ : state) {
    auto t = s.Verify(token, "");
    if (t.ok()) state.SkipWithError("forged token verified");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_VerifyForged);

// Measures Sign alone, with a fixed expiry, so every iteration builds the same token.
void BM_Sign(benchmark::State& state) {
  Signer s = New("a-32-byte-playback-secret-000000");
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Sign("0b7e5a38-5c1f-4d7e-9a51-2f7d8a3c6e10", "c3a1f9d2-7e44-4b0a-8f3e-91d2b6a5c7f8", "",
                                    1760000000));
  }
}
BENCHMARK(BM_Sign);

}  // namespace
}  // namespace selvarinth::playtoken
