/*
 * Checks the reader's promises: only the first value counts, names match regardless of case with
 * an exact match preferred, types are enforced, and anything that is not an object or null is
 * refused.
 */
#include "internal/json/reader.h"

#include <gtest/gtest.h>

namespace selvarinth::json {
namespace {

TEST(ParseObject, FirstValueOnlyAndCaseInsensitiveMembers) {
  auto o = ParseObject(R"({"Email":"a@b","TENANT":"acme","email_x":1} {"ignored":true} trailing)");
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->String("email").value().value(), "a@b");
  EXPECT_EQ(o->String("tenant").value().value(), "acme");
  EXPECT_FALSE(o->String("password").value().has_value());
  // An exact match wins over a case-insensitive one.
  auto both = ParseObject(R"({"URL":"upper","url":"exact"})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->String("url").value().value(), "exact");
}

TEST(ParseObject, TypesAreChecked) {
  auto o = ParseObject(R"({"s":1,"n":"2","b":"yes","list":["a",1],"ok":["x","y"],"nul":null,"big":1.5,"i":-7})");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->String("s").ok());
  EXPECT_FALSE(o->Int("n").ok());
  EXPECT_FALSE(o->Bool("b").ok());
  EXPECT_FALSE(o->Strings("list").ok());
  // 1.5 parses as a double, so Int refuses it instead of truncating.
  EXPECT_FALSE(o->Int("big").ok());
  EXPECT_EQ(o->Strings("ok").value().value(), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(o->String("nul").value().has_value());
  EXPECT_EQ(o->Int("i").value().value(), -7);
  EXPECT_EQ(o->Raw("ok").value(), R"(["x","y"])");
}

TEST(ParseObject, RefusesWhatIsNotAnObject) {
  // The failures cover empty input, arrays, strings, numbers, truncated objects and malformed
  // ones.
  for (const char* text : {"", "[1]", "\"s\"", "{\"a\":", "{bad}", "12"}) {
    EXPECT_FALSE(ParseObject(text).ok()) << text;
  }
  EXPECT_TRUE(ParseObject("null").ok());
}

}  // namespace
}  // namespace selvarinth::json
