/*
 * Tests that chain nests middlewares in list order, that the request-ID middleware echoes or
 * generates an ID, and that recovery either answers 500 or cuts an answer already started.
 */
#include "internal/httpserver/middleware.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/httpcore/recorder.h"

namespace selvarinth::httpserver {
namespace {

using httpcore::Recorder;
using httpcore::TestRequest;

TEST(Chain, FirstListedIsOutermost) {
  std::string trace;
  auto tag = [&](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](httpcore::ResponseWriter& w, httpcore::Request& r) {
        // Each tag records its entry before calling next and its exit after, so the trace shows
        // the nesting.
        trace += name + ">";
        next(w, r);
        trace += "<" + name;
      };
    };
  };
  Handler h = chain([&](httpcore::ResponseWriter&, httpcore::Request&) { trace += "h"; }, {tag("a"), tag("b")});
  Recorder w;
  TestRequest t("GET", "/");
  h(w, t.req);
  EXPECT_EQ(trace, "a>b>h<b<a");
}

TEST(RequestID, EchoedOrFreshlyMade) {
  Handler h = requestIDMiddleware([](httpcore::ResponseWriter& w, httpcore::Request&) { (void)w.Write("x"); });
  Recorder fresh;
  TestRequest t1("GET", "/");
  h(fresh, t1.req);
  // A lowercase hex UUID with version 4 and the variant bits 10 at the start of the fourth group.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(std::string(fresh.header.Get("X-Request-ID")), uuid));

  Recorder echoed;
  TestRequest t2("GET", "/");
  // The lowercase name checks that the header lookup ignores case.
  t2.req.header.Add("x-request-id", "client-chosen id");
  h(echoed, t2.req);
  EXPECT_EQ(echoed.header.Get("X-Request-ID"), "client-chosen id");
}

TEST(Recover, AnswersInternalErrorAndLogs) {
  std::vector<std::string> lines;
  auto logger = logging::New("info", "json", [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(logger.ok());
  Handler h = chain([](httpcore::ResponseWriter&, httpcore::Request&) { throw std::runtime_error("nil map"); },
                    {recoverMiddleware(*logger), requestIDMiddleware});
  Recorder w;
  TestRequest t("GET", "/v1/boom");
  h(w, t.req);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  EXPECT_FALSE(w.header.Get("X-Request-ID").empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"level\":\"ERROR\""), std::string::npos);
  // The log line keeps the exception text and the request path in that member order.
  EXPECT_NE(lines[0].find("\"msg\":\"panic recovered\",\"panic\":\"nil map\",\"path\":\"/v1/boom\""), std::string::npos)
      << lines[0];
}

TEST(Recover, CutsAnAnswerThatHadStarted) {
  Handler h = recoverMiddleware(logging::Logger())([](httpcore::ResponseWriter& w, httpcore::Request&) {
    (void)w.Write("half");
    // A non-std exception takes the catch-all path.
    throw 42;
  });
  Recorder w;
  TestRequest t("GET", "/");
  h(w, t.req);
  EXPECT_TRUE(w.aborted);
  // The status and the partial body stay as first written; no error body is appended.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "half");
}

}  // namespace
}  // namespace selvarinth::httpserver
