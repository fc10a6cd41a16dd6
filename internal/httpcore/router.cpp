/*
 * Routes requests by patterns of the form "[METHOD ]/seg/{name}/", which Handle compiles into
 * literal and wildcard segments, a subtree flag and a specificity score. Serve first redirects
 * unclean paths to their CleanPath form, then Match scans every route and keeps the
 * highest-scoring one whose path and method fit, breaking ties by method; a path match with the
 * wrong method becomes a 405 with an Allow list, no match a 404. Wildcard values go into
 * path_values before the handler runs. RunsInline repeats the same decision so the caller can tell
 * whether a request needs a blocking thread.
 */
#include "internal/httpcore/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace selvarinth::httpcore {

namespace {

// Bad patterns are programming errors found at registration, so the process aborts with the
// pattern and reason on stderr.
[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "router: bad pattern \"%.*s\": %s\n", int(pattern.size()), pattern.data(), why);
  std::abort();
}

// Called only for routes whose method fits: an exact method ranks 2, GET answering HEAD 1 and a
// method-less route 0, which breaks ties between equally specific paths.
int MethodRank(const std::string& route_method, const std::string& method) {
  if (route_method.empty()) return 0;
  if (route_method == method) return 2;
  return 1;  // GET serving HEAD
}

// True when CleanPath would leave `path` unchanged; checked without
// allocating on every request.
bool IsClean(std::string_view path) {
  // Looks after each slash for what CleanPath removes: an empty segment, or "." or ".." as a whole
  // segment; "/.well" stays clean because only "." followed by the end or '/' counts.
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string_view rest = path.substr(i + 1);
    if (rest.starts_with("/")) return false;
    if (rest == "." || rest.starts_with("./")) return false;
    if (rest == ".." || rest.starts_with("../")) return false;
  }
  return true;
}

}  // namespace

Router::Segments Router::SplitPath(std::string_view path) {
  // "/a/b" -> [a, b]; "/a/" -> [a, ""]; "/" -> [""]
  Segments segs;
  // Only one leading slash is dropped, so "//a" splits to ["", a].
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  // A trailing slash is kept except on the root, so "/a/b/" cleans to "/a/b/" and "/a/../" to "/".
  bool trailing = path.size() > 1 && path.back() == '/';
  auto segs = Router::SplitPath(path);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg.empty() || seg == ".") continue;
    // ".." above the root is dropped: "/../a" cleans to "/a".
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (auto seg : out) clean.append("/").append(seg);
  if (clean.empty()) return "/";
  if (trailing) clean += '/';
  return clean;
}

// nosniff stops browsers from reading the plain text as another type; the write error is ignored
// since nothing more can be sent.
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { PlainError(w, 404, "404 page not found"); }

void Router::Handle(std::string_view pattern, Handler handler, bool blocking) {
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  // The method is everything before the first space, so "GET /a/{id}" registers GET and a pattern
  // without a space matches any method.
  auto space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path.front() != '/') BadPattern(pattern, "path must start with /");
  auto split = SplitPath(path);
  std::size_t count = split.size();
  // A trailing slash makes the route a subtree; "/" splits to [""], so it becomes a subtree of
  // zero segments that matches every path.
  if (split[count - 1].empty()) {
    route.subtree = true;
    --count;
  }
  // At two bits each, up to 30 segments plus the subtree bits fit in the 64-bit score.
  if (count >= 31) BadPattern(pattern, "too many segments");
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view seg = split[i];
    if (seg.empty()) BadPattern(pattern, "empty segment");
    Segment s;
    if (seg.front() == '{') {
      // "{}" fails the length check, so wildcard names are never empty.
      if (seg.size() < 3 || seg.back() != '}') BadPattern(pattern, "bad wildcard");
      s.wildcard = std::string(seg.substr(1, seg.size() - 2));
    } else {
      s.literal = std::string(seg);
    }
    route.segments.push_back(std::move(s));
  }
  for (const Route& other : routes_) {
    // Routes conflict when method, subtree flag and shape agree regardless of wildcard names:
    // "/a/{x}" and "/a/{y}" conflict, "/a/{x}" and "/a/b" do not.
    if (other.method != route.method || other.subtree != route.subtree ||
        other.segments.size() != route.segments.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < route.segments.size() && same; ++i) {
      same = other.segments[i].literal == route.segments[i].literal &&
             other.segments[i].wildcard.empty() == route.segments[i].wildcard.empty();
    }
    if (same) BadPattern(pattern, "conflicts with an earlier pattern");
  }
  // Specificity as one number: two bits per segment, most significant
  // first (literal 3, wildcard 2, subtree 1, end 0), so comparing numbers
  // compares the rank sequences lexicographically.
  std::uint64_t score = 0;
  int shift = 62;
  for (const auto& seg : route.segments) {
    // Example: "/a/{id}" scores 3<<62 | 2<<60 and "/a/" scores 3<<62 | 1<<60, so for "/a/7" the
    // wildcard route outranks the subtree.
    score |= std::uint64_t(seg.wildcard.empty() ? 3 : 2) << shift;
    shift -= 2;
  }
  if (route.subtree) score |= std::uint64_t(1) << shift;
  route.score = score;
  route.handler = std::move(handler);
  route.blocking = blocking;
  routes_.push_back(std::move(route));
}

bool Router::MatchPath(const Route& route, const Segments& segs) {
  std::size_t n = route.segments.size();
  // A subtree needs at least one segment beyond its prefix: "/a/" matches "/a/" and "/a/x" but not
  // "/a".
  if (route.subtree ? segs.size() <= n : segs.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const Segment& s = route.segments[i];
    // A wildcard takes any non-empty segment, so "/a/{id}" does not match "/a/".
    if (s.wildcard.empty() ? segs[i] != s.literal : segs[i].empty()) return false;
  }
  return true;
}

const Router::Route* Router::Match(const Request& r, std::vector<std::string>* allowed) const {
  auto segs = SplitPath(r.path);
  const Route* best = nullptr;
  int best_method = -1;
  for (const Route& route : routes_) {
    if (!MatchPath(route, segs)) continue;
    bool method_ok = route.method.empty() || route.method == r.method || (route.method == "GET" && r.method == "HEAD");
    if (!method_ok) {
      // Routes whose path fits but whose method does not supply the Allow list; a GET route also
      // allows HEAD.
      if (allowed) {
        allowed->push_back(route.method);
        if (route.method == "GET") allowed->push_back("HEAD");
      }
      continue;
    }
    int mrank = MethodRank(route.method, r.method);
    // Higher score wins; at equal score the better method rank wins, and on a full tie the route
    // registered first stays.
    if (!best || route.score > best->score || (route.score == best->score && mrank > best_method)) {
      best = &route;
      best_method = mrank;
    }
  }
  return best;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (!IsClean(r.path)) {
    std::string clean = CleanPath(r.path);
    std::string location = clean;
    // The query is carried over unchanged, so "/a//b?x=1" redirects to "/a/b?x=1".
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    PlainError(w, 301, "Moved Permanently");
    return;
  }
  std::vector<std::string> allowed;
  const Route* route = Match(r, &allowed);
  if (!route) {
    // A 405 results only when no route fits at all; any route with a fitting method, however
    // general, takes the request instead. Sorting and dedup list each method once.
    if (!allowed.empty()) {
      std::sort(allowed.begin(), allowed.end());
      allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", allow);
      PlainError(w, 405, "Method Not Allowed");
      return;
    }
    NotFound(w, r);
    return;
  }
  auto segs = SplitPath(r.path);
  for (std::size_t i = 0; i < route->segments.size(); ++i) {
    // Values come from the same positions as the wildcards; segments beyond a subtree prefix are
    // not captured.
    if (!route->segments[i].wildcard.empty()) r.path_values[route->segments[i].wildcard] = std::string(segs[i]);
  }
  route->handler(w, r);
}

Handler Router::AsHandler() const {
  // The returned handler captures this, so the router must outlive it.
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

bool Router::RunsInline(const Request& r) const {
  // Redirects, 404s and 405s need no blocking thread, so only a matched route registered as
  // blocking returns false.
  if (!IsClean(r.path)) return true;  // answered with a redirect
  const Route* route = Match(r, nullptr);
  return route ? !route->blocking : true;  // 404/405 never block
}

}  // namespace selvarinth::httpcore
