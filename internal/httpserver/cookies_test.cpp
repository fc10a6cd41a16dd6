/*
 * Checks the exact Set-Cookie lines that the cookie helpers write into an httpcore::Recorder, so
 * attribute order and spacing both matter. A case table covers Secure and Domain and whole,
 * fractional and negative lifetimes. Separate tests cover an empty refresh token, clearing with
 * and without Secure and Domain, and the shape of CSRF tokens.
 */
#include "internal/httpserver/cookies.h"

#include <gtest/gtest.h>


#include "internal/httpcore/recorder.h"

namespace selvarinth::httpserver {
namespace {

using namespace std::chrono_literals;

// True when `s` is `n` characters of URL-safe base64.
bool IsURLBase64(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                              std::string_view::npos;
}

// Returns the Set-Cookie values in the order they were added, so tests can index by cookie: 0
// access, 1 refresh, 2 CSRF.
std::vector<std::string> SetCookies(const httpcore::Recorder& w) {
  std::vector<std::string> out;
  for (auto v : w.header.Values("Set-Cookie")) out.emplace_back(v);
  return out;
}

TEST(Cookies, SetCarriesEveryAttribute) {
  struct Case {
    bool secure;
    const char* domain;
    Duration access, refresh;
    std::vector<std::string> want;
  } cases[] = {
      {true, "example.com", 15min, 720h,
       {"sv_access=AT; Path=/; Domain=example.com; Max-Age=900; HttpOnly; Secure; SameSite=Lax",
        "sv_refresh=RT; Path=/; Domain=example.com; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax",
        "sv_csrf=CT; Path=/; Domain=example.com; Max-Age=2592000; Secure; SameSite=Strict"}},
      {false, "", 1500ms, 90s,  // fractions of a second are dropped
       {"sv_access=AT; Path=/; Max-Age=1; HttpOnly; SameSite=Lax",
        "sv_refresh=RT; Path=/; Max-Age=90; HttpOnly; SameSite=Lax",
        "sv_csrf=CT; Path=/; Max-Age=90; SameSite=Strict"}},
      {false, "", -5min, 0s,
       {"sv_access=AT; Path=/; Max-Age=0; HttpOnly; SameSite=Lax", "sv_refresh=RT; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
        "sv_csrf=CT; Path=/; Max-Age=0; SameSite=Strict"}},
  };
  // Each case gets a fresh Recorder so that headers from earlier cases don't pile up. 15min gives
  // Max-Age=900, 720h gives 2592000, and -5min is clamped to 0.
  for (const auto& c : cases) {
    httpcore::Recorder w;
    setAuthCookies(w, c.secure, c.domain, "AT", "RT", "CT", c.access, c.refresh);
    EXPECT_EQ(SetCookies(w), c.want);
  }
  httpcore::Recorder w;
  // An empty refresh token still emits the cookie, with an empty value and the refresh lifetime of
  // 1 second.
  setAuthCookies(w, false, "", "AT", "", "CT", 1s, 1s);  // no refresh token issued
  EXPECT_EQ(SetCookies(w)[1], "sv_refresh=; Path=/; Max-Age=1; HttpOnly; SameSite=Lax");
}

TEST(Cookies, ClearExpiresAllThree) {
  httpcore::Recorder w;
  clearAuthCookies(w, true, "example.com");
  EXPECT_EQ(SetCookies(w),
            (std::vector<std::string>{
                "sv_access=; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure",
                "sv_refresh=; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure",
                "sv_csrf=; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Secure"}));
  httpcore::Recorder plain;
  clearAuthCookies(plain, false, "");
  // Without Secure and a Domain, the CSRF line keeps only Path, Expires and Max-Age, because that
  // cookie is never HttpOnly and clearing writes no SameSite.
  EXPECT_EQ(SetCookies(plain)[2], "sv_csrf=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");
}

TEST(Cookies, CSRFTokensAreFreshAndURLSafe) {
  auto a = newCSRFToken();
  auto b = newCSRFToken();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(IsURLBase64(*a, 43)) << *a;
  // Two successive tokens differing shows the value is not constant; 43 characters is what 32
  // bytes need in unpadded base64 (32 × 4 / 3 rounded up).
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace selvarinth::httpserver
