/*
 * Builds the raw Set-Cookie header lines for the three session cookies. setAuthCookies and
 * clearAuthCookies each describe one CookieSpec per cookie, and AddCookie renders each spec as its
 * own header, always in the order access, refresh, CSRF. Lifetimes pass through MaxAge before they
 * are rendered. newCSRFToken delegates entirely to auth::randToken.
 */
#include "internal/httpserver/cookies.h"

#include <chrono>

#include "internal/auth/refresh.h"

namespace selvarinth::httpserver {

namespace {

struct CookieSpec {
  std::string_view name;
  std::string_view value;
  bool http_only;
  std::string_view same_site;  // empty: no attribute
  std::string_view max_age;    // the attribute's value
  bool expired;                // adds the 1970 Expires date
};

// Attributes always come in the fixed order Path, Domain, Expires, Max-Age, HttpOnly, Secure,
// SameSite, and the tests compare whole lines. Values are appended as given, so an empty token
// renders as "name=;".
void AddCookie(httpcore::ResponseWriter& w, const CookieSpec& c, bool secure, std::string_view domain) {
  std::string line;
  line.reserve(96 + c.value.size());
  line.append(c.name).append("=").append(c.value).append("; Path=/");
  if (!domain.empty()) line.append("; Domain=").append(domain);
  if (c.expired) line.append("; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  line.append("; Max-Age=").append(c.max_age);
  if (c.http_only) line.append("; HttpOnly");
  if (secure) line.append("; Secure");
  if (!c.same_site.empty()) line.append("; SameSite=").append(c.same_site);
  w.Header().Add("Set-Cookie", line);
}

// Whole seconds, the fraction dropped; a lifetime below zero gives 0.
std::string MaxAge(Duration ttl) {
  // duration_cast truncates toward zero: 1500ms gives 1, and -5min gives -300, which the next line
  // clamps to 0.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return std::to_string(s < 0 ? 0 : s);
}

}  // namespace

void setAuthCookies(httpcore::ResponseWriter& w, bool secure, std::string_view domain, std::string_view access_token,
                    std::string_view refresh_token, std::string_view csrf_token, Duration access_ttl,
                    Duration refresh_ttl) {
  std::string access_age = MaxAge(access_ttl), refresh_age = MaxAge(refresh_ttl);
  AddCookie(w, {kAccessCookie, access_token, true, "Lax", access_age, false}, secure, domain);
  AddCookie(w, {kRefreshCookie, refresh_token, true, "Lax", refresh_age, false}, secure, domain);
  // The CSRF cookie stays readable by scripts (http_only false), and it reuses refresh_age so that
  // it lives exactly as long as the refresh cookie.
  AddCookie(w, {kCSRFCookie, csrf_token, false, "Strict", refresh_age, false}, secure, domain);
}

void clearAuthCookies(httpcore::ResponseWriter& w, bool secure, std::string_view domain) {
  // Max-Age "0" and the 1970 Expires date both expire the cookie at once; same_site is left empty,
  // so no SameSite attribute is written.
  AddCookie(w, {kAccessCookie, "", true, "", "0", true}, secure, domain);
  AddCookie(w, {kRefreshCookie, "", true, "", "0", true}, secure, domain);
  AddCookie(w, {kCSRFCookie, "", false, "", "0", true}, secure, domain);
}

Result<std::string> newCSRFToken() { return auth::randToken(32); }

}  // namespace selvarinth::httpserver
