/*
 * Tests the router and request helpers by serving fixed requests into a Recorder and comparing
 * status, body and the "Allow" header. One API-shaped router, built with or without a "/"
 * catch-all, feeds the table tests. Separate tests cover redirects of unclean paths, the inline
 * choice for non-blocking routes, and query, cookie and percent decoding.
 */
#include "internal/httpcore/router.h"

#include <gtest/gtest.h>

#include "internal/httpcore/recorder.h"

namespace selvarinth::httpcore {
namespace {

// A handler that answers with its own name and the "id" path value.
Handler Named(std::string name) {
  // The name is captured by value so the handler outlives Named's argument; the body "name:id"
  // shows which route matched and what its "{id}" segment took.
  return [name](ResponseWriter& w, Request& r) {
    std::string id(r.PathValue("id"));
    (void)w.Write(id.empty() ? name : name + ":" + id);
  };
}

// "GET /healthz" and the optional "/" catch-all are registered non-blocking, which
// InlineOnlyForNonBlockingRoutes relies on; the catch-all takes any method, so it replaces every
// 404 and 405.
Router ApiLikeRouter(bool with_catch_all) {
  Router r;
  r.Handle("GET /healthz", Named("healthz"), false);
  r.Handle("POST /v1/assets/pull", Named("pull"));
  r.Handle("POST /v1/assets/{id}/playback", Named("playback"));
  r.Handle("GET /v1/assets/{id}", Named("getAsset"));
  r.Handle("GET /v1/jobs/{id}/events", Named("events"));
  r.Handle("DELETE /v1/webhooks/{id}", Named("deleteWebhook"));
  r.Handle("POST /v1/webhooks", Named("createWebhook"));
  r.Handle("GET /v1/webhooks", Named("listWebhooks"));
  r.Handle("/v1/uploads/", Named("uploads"));
  r.Handle("HEAD /v1/head-only", Named("headOnly"));
  if (with_catch_all) r.Handle("/", Named("spa"), false);
  return r;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;
  // Empty by default, so cases that expect no "Allow" header can leave it out and still compare
  // equal.
  const char* allow = "";
};

void Check(const Router& router, const Case& c) {
  TestRequest t(c.method, c.target);
  Recorder w;
  router.Serve(w, t.req);
  EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
  EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  EXPECT_EQ(w.header.Get("Allow"), c.allow) << c.method << " " << c.target;
}

TEST(Router, MatchingRulesWithoutCatchAll) {
  Router router = ApiLikeRouter(false);
  // Example: PUT /v1/webhooks matches the GET and POST routes by path only, so the answer is 405
  // with "GET, HEAD, POST", because the GET route also answers HEAD.
  Case cases[] = {
      {"GET", "/healthz", 200, "healthz"},
      {"HEAD", "/healthz", 200, "healthz"},  // GET answers HEAD
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/v1/assets/pull", 200, "pull"},
      {"GET", "/v1/assets/pull", 200, "getAsset:pull"},  // the literal route is POST only
      {"GET", "/v1/assets/abc", 200, "getAsset:abc"},
      {"GET", "/v1/assets/", 404, "404 page not found\n"},  // a wildcard needs a segment
      {"GET", "/v1/assets/a/b", 404, "404 page not found\n"},
      {"POST", "/v1/assets/x1/playback", 200, "playback:x1"},
      {"GET", "/v1/jobs/j9/events", 200, "events:j9"},
      {"PUT", "/v1/webhooks", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"DELETE", "/v1/webhooks/w1", 200, "deleteWebhook:w1"},
      {"GET", "/v1/webhooks/w1", 405, "Method Not Allowed\n", "DELETE"},
      {"PATCH", "/v1/uploads/abc", 200, "uploads"},  // subtree, any method
      {"POST", "/v1/uploads/", 200, "uploads"},
      {"POST", "/v1/uploads", 404, "404 page not found\n"},
      {"GET", "/v1/head-only", 405, "Method Not Allowed\n", "HEAD"},
      {"GET", "/nothing/here", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) Check(router, c);
}

TEST(Router, CatchAllTakesWhatNothingElseMatches) {
  Router router = ApiLikeRouter(true);
  Case cases[] = {
      {"GET", "/", 200, "spa"},
      {"GET", "/jobs/123", 200, "spa"},
      {"POST", "/healthz", 200, "spa"},  // no 405 once "/" takes every method
      {"GET", "/v1/assets/abc", 200, "getAsset:abc"},
      {"PUT", "/v1/uploads/x", 200, "uploads"},  // longer subtree wins over "/"
  };
  for (const auto& c : cases) Check(router, c);
}

TEST(Router, UncleanPathsRedirectToTheirCleanForm) {
  Router router = ApiLikeRouter(false);
  // Cleaning traced: "//" collapses to "/", "." drops and "x/.." cancels, leaving
  // "/v1/assets/abc"; the query is copied unchanged into "Location".
  TestRequest t("GET", "/v1//assets/./x/../abc?limit=2");
  Recorder w;
  router.Serve(w, t.req);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.header.Get("Location"), "/v1/assets/abc?limit=2");
  // Three ".." after two segments stop at the root, leaving "/c/" with its trailing slash kept.
  EXPECT_EQ(CleanPath("/a/b/../../../c/"), "/c/");
  EXPECT_EQ(CleanPath(""), "/");
}

TEST(Router, InlineOnlyForNonBlockingRoutes) {
  Router router = ApiLikeRouter(true);
  // "/x" matches no specific route, so it reaches the non-blocking catch-all and runs inline.
  TestRequest health("GET", "/healthz"), asset("GET", "/v1/assets/1"), spa("GET", "/x");
  EXPECT_TRUE(router.RunsInline(health.req));
  EXPECT_FALSE(router.RunsInline(asset.req));
  EXPECT_TRUE(router.RunsInline(spa.req));
}

TEST(RequestHelpers, QueryAndCookies) {
  // "limit" appears twice, and Query is expected to return the first value; "+" decodes to a space
  // in a query.
  TestRequest t("GET", "/x?limit=5&name=a+b%21&empty=&limit=9");
  EXPECT_EQ(t.req.Query("limit"), "5");
  EXPECT_EQ(t.req.Query("name"), "a b!");
  EXPECT_TRUE(t.req.HasQuery("empty"));
  EXPECT_FALSE(t.req.HasQuery("missing"));
  // Both header spellings are read, and the quotes around "q" are stripped; "sv" is only a prefix
  // of other cookie names, so it is absent.
  t.req.header.Add("Cookie", "sv_access=abc; sv_csrf=\"q\"");
  t.req.header.Add("cookie", "other=1");
  EXPECT_EQ(t.req.Cookie("sv_access").value(), "abc");
  EXPECT_EQ(t.req.Cookie("sv_csrf").value(), "q");
  EXPECT_EQ(t.req.Cookie("other").value(), "1");
  EXPECT_FALSE(t.req.Cookie("sv").has_value());
  // Non-hex digits and a truncated escape fail; with false as the second argument, "+" stays "+".
  EXPECT_FALSE(PercentDecode("%zz", false).has_value());
  EXPECT_FALSE(PercentDecode("ab%2", false).has_value());
  EXPECT_EQ(PercentDecode("a%2Fb+c", false).value(), "a/b+c");
}

}  // namespace
}  // namespace selvarinth::httpcore
