/*
 * Turns a database URL into a PoolConfig in two passes. First the URL is split by hand into three
 * parts: the pool's own settings, the text libpq should parse, and the password texts that error
 * messages must hide. Then libpq parses that text, and each option it reports as set becomes a
 * connection parameter. URI and keyword/value input take separate splitters, but both use
 * IsOwnSetting and the libpq keyword set, which is built once from PQconndefaults. Any
 * client_encoding in the input is replaced by UTF8, which is appended last.
 */
#include "internal/db/pool_config.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <thread>

namespace selvarinth::db {
namespace {

// Any key with this prefix counts as a pool setting, known or not; ApplyPoolSetting quietly
// ignores the unknown ones.
constexpr std::string_view kPoolPrefix = "pool_";
constexpr std::string_view kCacheCapacity = "statement_cache_capacity";

// Settings of the pool rather than of libpq.
bool IsOwnSetting(std::string_view key) { return key.starts_with(kPoolPrefix) || key == kCacheCapacity; }
// Replaces each occurrence of a recorded password text in libpq's error message.
constexpr std::string_view kRedacted = "xxxxx";

// libpq's own keywords; "ssl" is an alias its URI parser accepts.
const std::set<std::string, std::less<>>& LibpqKeywords() {
  // Initialised once, even when the first calls come from several threads. PQconndefaults lists
  // every keyword the linked libpq knows, so the set follows the library.
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> k{"ssl"};
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) k.insert(o->keyword);
    PQconninfoFree(opts);
    return k;
  }();
  return keywords;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes only a '%' followed by two hex digits. Anything else is copied as is, e.g. "a%2" and
// "%zz" stay unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The next search starts after the inserted text, so a replacement that contains the searched
  // text cannot loop.
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// libpq's messages end with a line feed and may quote the whole URI.
Error ParseError(const char* message, const std::vector<std::string>& secrets) {
  // A null message gets a generic text. Trailing line feeds and spaces are trimmed before
  // redaction.
  std::string text = message != nullptr ? message : "cannot parse connection string";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (const auto& s : secrets) ReplaceAll(text, s, kRedacted);
  return Error::New(std::move(text));
}

struct Split {
  std::string conninfo;                                     // what libpq gets
  std::vector<std::pair<std::string, std::string>> pool;    // pool_* settings
  std::vector<std::string> secrets;                         // texts to redact
};

bool IsURI(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

Split SplitURI(std::string_view url) {
  Split out;
  // Callers pass only URLs that IsURI accepted, so "://" is always found.
  std::size_t start = url.find("://") + 3;
  // libpq reads user information up to an "@" that comes before any "/".
  std::size_t authority_end = url.find('/', start);
  std::size_t at = url.substr(0, authority_end).find('@', start);
  if (at != std::string_view::npos) {
    std::string_view userinfo = url.substr(start, at - start);
    std::size_t colon = userinfo.find(':');
    // Only a non-empty password is recorded. It is kept as written and, when different, decoded
    // too, since libpq's message may quote either.
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      std::string_view raw = userinfo.substr(colon + 1);
      out.secrets.emplace_back(raw);
      std::string decoded = PercentDecode(raw);
      if (decoded != raw) out.secrets.push_back(std::move(decoded));
    }
  }
  // The query is looked for after the '@', so a '?' inside the password does not start it.
  std::size_t query = url.find('?', at == std::string_view::npos ? start : at + 1);
  out.conninfo.assign(url.substr(0, query));
  if (query == std::string_view::npos) return out;

  std::string_view rest = url.substr(query + 1);
  std::vector<std::string_view> kept;
  // Each '&'-separated segment is kept for libpq, moved to the pool settings, or dropped when its
  // decoded key is no libpq keyword. E.g. "?pool_max_conns=3&search_path=x&application_name=api"
  // keeps only "application_name=api".
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view seg = rest.substr(0, amp);
    std::size_t eq = seg.find('=');
    // Malformed segments stay, so libpq reports them.
    std::string key = PercentDecode(seg.substr(0, eq));
    if (eq == std::string_view::npos) {
      kept.push_back(seg);
    } else if (IsOwnSetting(key)) {
      out.pool.emplace_back(std::move(key), PercentDecode(seg.substr(eq + 1)));
    } else if (LibpqKeywords().contains(key)) {
      // A password in the query is recorded both raw and decoded; when the two are equal this only
      // repeats a replacement.
      if (key == "password") {
        std::string_view raw = seg.substr(eq + 1);
        out.secrets.emplace_back(raw);
        out.secrets.push_back(PercentDecode(raw));
      }
      kept.push_back(seg);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // Kept segments are rejoined still percent-encoded, for libpq to decode.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out.conninfo += i == 0 ? '?' : '&';
    out.conninfo += kept[i];
  }
  return out;
}

// "key = value key2='quoted \' value'" as libpq reads it.
Result<Split> SplitKeywordValue(std::string_view s) {
  Split out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  // Each round reads one key, an '=' and a value. A key with no '=' after it fails at once.
  while (true) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t key_start = i;
    while (i < s.size() && !is_space(s[i]) && s[i] != '=') ++i;
    std::string key(s.substr(key_start, i - key_start));
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size() || s[i] != '=') {
      return Errorf("missing \"=\" after \"{}\" in connection info string", key);
    }
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    std::string value;
    // A quoted value runs to the next unescaped quote, and a backslash takes the next character
    // literally. An unquoted value ends at whitespace and also honours backslashes.
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) {
          value.push_back(s[i++]);
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return Error::New("unterminated quoted string in connection info string");
    } else {
      while (i < s.size() && !is_space(s[i])) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) c = s[i++];
        value.push_back(c);
      }
    }
    // Pool settings never reach libpq, and keys libpq does not know are dropped without an error.
    if (IsOwnSetting(key)) {
      out.pool.emplace_back(std::move(key), std::move(value));
      continue;
    }
    if (!LibpqKeywords().contains(key)) continue;
    // An empty password is not recorded, since ReplaceAll ignores an empty text.
    if (key == "password" && !value.empty()) out.secrets.push_back(value);
    // Every value is re-quoted with backslash and quote escaped, so spaces and quotes survive
    // libpq's parse. E.g. the value it's becomes 'it\'s'.
    std::string quoted;
    for (char c : value) {
      if (c == '\\' || c == '\'') quoted.push_back('\\');
      quoted.push_back(c);
    }
    if (!out.conninfo.empty()) out.conninfo.push_back(' ');
    out.conninfo += key + "='" + quoted + "'";
  }
  return out;
}

Error InvalidSetting(std::string_view name, std::string_view value) {
  return Errorf("invalid {}: {}", name, Quote(value));
}

// pool_max_conns must be a whole integer of at least 1, and statement_cache_capacity of at least
// 0. E.g. "7" passes, while "ten", "7x" and "0" fail for pool_max_conns.
Error ApplyPoolSetting(PoolConfig& cfg, const std::string& name, const std::string& value) {
  if (name == "pool_max_conns" || name == kCacheCapacity) {
    int n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    bool is_size = name == "pool_max_conns";
    if (ec != std::errc() || end != value.data() + value.size() || n < (is_size ? 1 : 0)) {
      return InvalidSetting(name, value);
    }
    (is_size ? cfg.max_conns : cfg.statement_cache_capacity) = n;
  } else if (name == "pool_max_conn_lifetime" || name == "pool_max_conn_idle_time") {
    // Durations use ParseDuration's syntax (the tests use "90s" and "1m") and must be positive.
    auto d = ParseDuration(value);
    if (!d || *d <= Duration::zero()) return InvalidSetting(name, value);
    (name == "pool_max_conn_lifetime" ? cfg.max_conn_lifetime : cfg.max_conn_idle_time) = *d;
  }
  // Other pool_* settings of other clients (pool_min_conns,
  // pool_health_check_period) have no meaning here and are dropped.
  return Error();
}

}  // namespace

// hardware_concurrency may report 0 when unknown; the floor of 4 covers that.
int DefaultMaxConns() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(4, cores);
}

// Failures come in this order: splitting the input, libpq's parse (with passwords redacted), pool
// settings, then connect_timeout.
Result<PoolConfig> ParsePoolConfig(std::string_view url) {
  Split split;
  if (IsURI(url)) {
    split = SplitURI(url);
  } else {
    auto s = SplitKeywordValue(url);
    if (!s.ok()) return s.error();
    split = std::move(*s);
  }

  // err is allocated by libpq and is freed once its text has been copied into the Error.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(split.conninfo.c_str(), &err);
  if (opts == nullptr) {
    Error e = ParseError(err, split.secrets);
    PQfreemem(err);
    return e;
  }
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> guard(opts, PQconninfoFree);

  PoolConfig cfg;
  cfg.max_conns = DefaultMaxConns();
  cfg.max_conn_lifetime = std::chrono::hours(1);
  cfg.max_conn_idle_time = std::chrono::minutes(30);
  // Settings are applied in URL order, so a repeated pool setting keeps its last value.
  for (const auto& [name, value] : split.pool) {
    if (auto e = ApplyPoolSetting(cfg, name, value)) return e;
  }
  // PQconninfoParse returns every keyword libpq knows, with a null val for those the input left
  // unset. Only set ones are copied, in libpq's order.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key == "client_encoding") continue;
    if (key == "connect_timeout") {
      std::string_view v = o->val;
      int secs = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (ec != std::errc() || end != v.data() + v.size()) {
        return Errorf("invalid integer value {} for connection option \"connect_timeout\"", Quote(v));
      }
      // libpq's own rule: none below 1, and at least 2 seconds.
      if (secs > 0) cfg.connect_timeout = std::chrono::seconds(std::max(secs, 2));
    }
    // connect_timeout goes to libpq as written too. The cfg copy maps 1 to 2s, 5 to 5s, and leaves
    // 0 or a negative value as no timeout.
    cfg.params.emplace_back(o->keyword, o->val);
  }
  cfg.params.emplace_back("client_encoding", "UTF8");
  return cfg;
}

}  // namespace selvarinth::db
