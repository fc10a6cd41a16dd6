/*
 * Tests the JSON answer format, the paging parameter rules of listParams, and the body cap and
 * first-value parsing of decodeJSON.
 */
#include "internal/httpserver/respond.h"

#include <gtest/gtest.h>

#include "internal/httpcore/recorder.h"

namespace selvarinth::httpserver {
namespace {

using httpcore::Recorder;
using httpcore::TestRequest;

TEST(WriteJSON, EscapesOrdersAndEndsWithALineFeed) {
  Recorder w;
  json::Writer record;
  record.BeginObject().Member("zeta", "<b>&</b>").Member("alpha", std::int64_t{1}).EndObject();
  writeJSON(w, 201, record);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"zeta\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"alpha\":1}\n");

  Recorder m;
  writeJSON(m, 200, {{"b", "2"}, {"a", "1"}, {"B", "0"}});
  EXPECT_EQ(m.body, "{\"B\":\"0\",\"a\":\"1\",\"b\":\"2\"}\n");  // ascending byte order

  Recorder e;
  writeError(e, 401, "no tenant");
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.body, "{\"error\":\"no tenant\"}\n");
}

TEST(ListParams, ClampsAndDefaults) {
  struct Case {
    const char* query;
    std::int32_t limit, offset;
  } cases[] = {
      {"", 50, 0},
      {"limit=0", 50, 0},
      {"limit=-5", 50, 0},
      {"limit=abc", 50, 0},
      {"limit=", 50, 0},
      {"limit=1", 1, 0},
      {"limit=200", 200, 0},
      {"limit=201", 200, 0},
      {"limit=99999999999", 200, 0},
      {"limit=99999999999999999999999", 50, 0},  // not a 64-bit integer at all
      {"limit=7&offset=10", 7, 10},
      {"offset=-1", 50, 0},
      {"offset=x", 50, 0},
      {"offset=3000000000", 50, 0},
      {"offset=2147483647", 50, 2147483647},
      {"limit=2.5", 50, 0},
  };
  // A limit too large for 64 bits fails to parse and falls back to 50, while one that parses but
  // exceeds 200 is clamped; an offset above the 32-bit maximum is ignored rather than clamped.
  for (const auto& c : cases) {
    TestRequest t("GET", std::string("/v1/assets?") + c.query);
    auto [limit, offset] = listParams(t.req);
    EXPECT_EQ(limit, c.limit) << c.query;
    EXPECT_EQ(offset, c.offset) << c.query;
  }
}

TEST(DecodeJSON, CapsTheBodyAndReadsTheFirstValue) {
  {
    // Two values in a row: only the first is read, and looking up "email" returns the first
    // object's "Email" member.
    TestRequest t("POST", "/x", R"({"Email":"a@b.c"} {"email":"second"})");
    auto o = decodeJSON(t.req);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->String("email").value().value(), "a@b.c");
  }
  {
    // The padding alone is kMaxJSONBody bytes, so the whole body is past the cap.
    std::string big = "{\"pad\":\"" + std::string(kMaxJSONBody, 'x') + "\"}";
    TestRequest t("POST", "/x", big);
    EXPECT_FALSE(decodeJSON(t.req).ok());
  }
  {
    // Ten bytes of wrapping plus the padding give exactly kMaxJSONBody, which is still accepted.
    std::string exact = "{\"pad\":\"" + std::string(kMaxJSONBody - 10, 'x') + "\"}";
    ASSERT_EQ(exact.size(), kMaxJSONBody);
    TestRequest t("POST", "/x", exact);
    EXPECT_TRUE(decodeJSON(t.req).ok());
  }
  for (const char* bad : {"", "{", "[1,2]", "not json"}) {
    TestRequest t("POST", "/x", bad);
    EXPECT_FALSE(decodeJSON(t.req).ok()) << bad;
  }
}

}  // namespace
}  // namespace selvarinth::httpserver
