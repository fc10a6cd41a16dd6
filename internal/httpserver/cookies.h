// The session cookies set by login and refresh and cleared by logout:
//   sv_access   the access token        HttpOnly  SameSite=Lax     access lifetime
//   sv_refresh  the refresh token       HttpOnly  SameSite=Lax     refresh lifetime
//   sv_csrf     the CSRF token          readable  SameSite=Strict  refresh lifetime
// All with Path=/, the configured Domain (left out when empty) and Secure
// when configured; Max-Age in whole seconds and no Expires.
// Thread-safe: plain functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/httpcore/http.h"

namespace selvarinth::httpserver {

inline constexpr std::string_view kAccessCookie = "sv_access";
inline constexpr std::string_view kRefreshCookie = "sv_refresh";
inline constexpr std::string_view kCSRFCookie = "sv_csrf";

void setAuthCookies(httpcore::ResponseWriter& w, bool secure, std::string_view domain, std::string_view access_token,
                    std::string_view refresh_token, std::string_view csrf_token, Duration access_ttl,
                    Duration refresh_ttl);

// Expires all three cookies: empty values, Max-Age=0 and an Expires date
// in 1970, without SameSite.
void clearAuthCookies(httpcore::ResponseWriter& w, bool secure, std::string_view domain);

// 32 random bytes in URL-safe base64 without padding (43 characters).
Result<std::string> newCSRFToken();

}  // namespace selvarinth::httpserver
