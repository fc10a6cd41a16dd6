/*
 * Checks string escaping in full (HTML characters, control bytes, valid and invalid UTF-8, and the
 * JavaScript line separators) and that the writer keeps member order across nesting.
 */
#include "internal/json/writer.h"

#include <gtest/gtest.h>

namespace selvarinth::json {
namespace {

std::string Encode(std::string_view s, bool html = true) {
  std::string out;
  AppendString(out, s, html);
  return out;
}

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"caf\xC3\xA9 \xF0\x9F\x8E\xAC", "\"caf\xC3\xA9 \xF0\x9F\x8E\xAC\""},
      {"bad\xFF", "\"bad\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not UTF-8
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "\"ls\\u2028ps\\u2029\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in;
  // With HTML escaping off, "<", "&" and ">" pass through unchanged.
  EXPECT_EQ(Encode("<&>", false), "\"<&>\"");
}

TEST(JsonWriter, KeepsMemberOrderAndNests) {
  Writer w;
  w.BeginObject()
      .Member("z", "last-declared-first")
      .Member("a", std::int64_t{-3})
      .Key("list")
      .BeginArray()
      .Int(1)
      .Bool(false)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("raw")
      .Raw("{\"x\":1}")
      .Key("d")
      .Double(0.5)
      .EndObject();
  // The comma placement shows that the first item of each container, and the value after each key,
  // get no comma.
  EXPECT_EQ(w.str(), "{\"z\":\"last-declared-first\",\"a\":-3,\"list\":[1,false,null,{}],\"raw\":{\"x\":1},\"d\":0.5}");
}

}  // namespace
}  // namespace selvarinth::json
