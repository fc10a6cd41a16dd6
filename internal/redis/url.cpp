#include "internal/redis/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <string>

namespace selvarinth::redis {

namespace {

template <typename T>
bool ParseDecimal(std::string_view s, T& v) {
  // The whole string must be a number of type T: trailing text fails the ptr check, and a value
  // outside T's range fails through ec.
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

Result<Options> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return Errorf("invalid URL: {}", parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  Options o;
  std::string scheme = u.scheme();
  if (scheme == "rediss") {
    o.tls = true;
  } else if (scheme != "redis") {
    return Errorf("invalid URL scheme: {}", Quote(scheme));
  }
  if (!u.has_authority() || u.host_address().empty()) return Error::New("missing host");
  o.host = u.host_address();
  if (u.has_port()) {
    // An empty port fails ParseDecimal, and port 0 is refused explicitly.
    if (!ParseDecimal(std::string_view(u.port()), o.port) || o.port == 0) {
      return Errorf("invalid port: {}", Quote(std::string(u.port())));
    }
  }
  if (u.has_userinfo()) {
    o.username = u.user();
    o.password = u.password();
  }

  std::string path = u.path();
  // An empty path or "/" keeps the default database; "/2" gives 2, while "/-1" and "/2/3" are
  // refused.
  if (!path.empty() && path != "/") {
    std::string_view db = std::string_view(path).substr(1);
    if (path[0] != '/' || !ParseDecimal(db, o.db) || o.db < 0) {
      return Errorf("invalid database number: {}", Quote(db));
    }
  }

  for (auto param : u.params()) {
    // A key without '=' gets an empty value, which fails the value check of every known key.
    std::string value = param.has_value ? std::string(param.value) : std::string();
    if (param.key == "pool_size") {
      if (!ParseDecimal(std::string_view(value), o.pool_size) || o.pool_size < 1) {
        return Errorf("invalid pool_size: {}", Quote(value));
      }
    } else if (param.key == "dial_timeout" || param.key == "read_timeout") {
      auto d = ParseDuration(value);
      // Zero and negative durations are refused, as are values ParseDuration rejects.
      if (!d || *d <= Duration::zero()) return Errorf("invalid {}: {}", std::string(param.key), Quote(value));
      (param.key == "dial_timeout" ? o.dial_timeout : o.read_timeout) = *d;
    } else {
      return Errorf("unexpected option: {}", Quote(std::string(param.key)));
    }
  }
  return o;
}

}  // namespace selvarinth::redis
