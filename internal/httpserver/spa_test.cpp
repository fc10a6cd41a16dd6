/*
 * Drives the web UI handler over a shared test tree. It checks status, body and content type for
 * files, application routes, missing assets and a folder, and checks that the handler reports
 * itself absent when the tree has no index.html at its top.
 */
#include "internal/httpserver/spa.h"

#include <gtest/gtest.h>

#include "internal/httpcore/recorder.h"

const selvarinth::embed::Tree& spaTestTree();

namespace selvarinth::httpserver {
namespace {

using httpcore::Recorder;
using httpcore::TestRequest;

TEST(SpaHandler, ServesFilesRoutesAndMissingAssets) {
  auto [handler, present] = spaHandler(spaTestTree());
  ASSERT_TRUE(present);
  // The expected body for every fallback case, read from the same tree the handler serves.
  const std::string index(*spaTestTree().Find("index.html"));
  struct Case {
    const char* path;
    int status;
    std::string body;
    const char* type;
  } cases[] = {
      {"/", 200, index, "text/html; charset=utf-8"},
      {"/jobs/123", 200, index, "text/html; charset=utf-8"},  // the application's own route
      {"/index.html", 200, index, "text/html; charset=utf-8"},
      {"/assets/app-1a2b.js", 200, "export const x = 1;\n", "text/javascript; charset=utf-8"},
      {"/assets/app-1a2b.css", 200, "body{margin:0}\n", "text/css; charset=utf-8"},
      {"/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets/gone.v2.css", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/assets", 200, index, "text/html; charset=utf-8"},  // no folder listings: the application's page
  };
  for (const auto& c : cases) {
    Recorder w;
    TestRequest t("GET", c.path);
    handler(w, t.req);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(w.header.Get("Content-Type"), c.type) << c.path;
  }
}

TEST(SpaHandler, AbsentWithoutIndex) {
  embed::Tree empty;
  EXPECT_FALSE(spaHandler(empty).second);
  // The "assets" subtree has no index.html of its own, so it yields no web UI either.
  EXPECT_FALSE(spaHandler(spaTestTree().Sub("assets")).second);
}

}  // namespace
}  // namespace selvarinth::httpserver
