// Method-and-path routing. A pattern is "[METHOD ]PATH": "{name}" matches
// exactly one non-empty segment (read back with Request::PathValue), a
// path ending in "/" matches itself and everything below it, a GET route
// also answers HEAD, and of several matching patterns the most specific
// wins (literal over wildcard over subtree, then an explicit method).
// A path that some route serves with other methods gets 405 with "Allow";
// any other unmatched path 404 "404 page not found". Unclean paths ("//",
// "." and ".." segments) are redirected to their clean form.
//
// Register every route before serving; lookups are then read-only and
// safe from many threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpcore/http.h"

namespace selvarinth::httpcore {

class Router {
 public:
  // `blocking` = false marks a handler that never blocks (no database,
  // no disk, no request body): the server may run it on its I/O thread.
  // Aborts on a malformed or duplicate pattern (a programming error).
  void Handle(std::string_view pattern, Handler handler, bool blocking = true);

  void Serve(ResponseWriter& w, Request& r) const;
  // A Handler that calls Serve; the router must outlive it.
  Handler AsHandler() const;
  // True when the request would reach a handler registered non-blocking.
  bool RunsInline(const Request& r) const;

  // The segments of a request path ("/a/b" -> a, b; "/a/" -> a, ""),
  // without allocating for ordinary paths.
  class Segments {
   public:
    void push_back(std::string_view s) {
      if (n_ < kInline) inline_[n_] = s;
      else more_.push_back(s);
      ++n_;
    }
    std::size_t size() const { return n_; }
    std::string_view operator[](std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

   private:
    static constexpr std::size_t kInline = 16;
    std::string_view inline_[kInline];
    std::vector<std::string_view> more_;
    std::size_t n_ = 0;
  };
  static Segments SplitPath(std::string_view path);

 private:
  struct Segment {
    std::string literal;  // empty for a wildcard
    std::string wildcard;  // name without braces
  };

  struct Route {
    std::uint64_t score = 0;  // specificity, see Handle
    std::string method;  // empty: any method
    std::vector<Segment> segments;
    bool subtree = false;
    Handler handler;
    bool blocking = true;
    std::string pattern;
  };
  // The best route for the request, or null; `allowed` collects the
  // methods of routes matching the path only.
  const Route* Match(const Request& r, std::vector<std::string>* allowed) const;
  static bool MatchPath(const Route& route, const Segments& segs);
  std::vector<Route> routes_;
};

// Path cleaning as the router does it: "/a//b/./c/.." -> "/a/b"; a
// trailing "/" is kept; the result always starts with "/".
std::string CleanPath(std::string_view path);
// Answers 404 with the plain-text body "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A plain-text error answer (with a trailing line feed).
void PlainError(ResponseWriter& w, int status, std::string_view text);

}  // namespace selvarinth::httpcore
