/*
 * Tests Uuid's parsing, its canonical printing, its zero value and random generation.
 */
#include "internal/db/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace selvarinth::db {
namespace {

TEST(Uuid, ParseAcceptsTheUsualFormsAndPrintsCanonically) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Every accepted spelling, including upper case and a capitalized urn prefix, must print as the
  // same lower-case canonical text.
  for (const char* text : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto u = Uuid::Parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->String(), canonical) << text;
  }
}

TEST(Uuid, ParseRejectsMalformedText) {
  // Each fails on length or on a character: 35 and 37 characters, an 'x' where a hyphen belongs, a
  // 'g' digit, parentheses instead of braces, a wrong urn prefix, a hyphen moved to the end at 36
  // characters, and a leading space at 36 characters.
  for (const char* text : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",
                           "6ba7b810x9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                           "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                           "6ba7b810-9dad11d1-80b4-00c04fd430c8-", " 6ba7b810-9dad-11d1-80b4-00c04fd430c"}) {
    EXPECT_FALSE(Uuid::Parse(text).has_value()) << text;
  }
}

TEST(Uuid, ZeroIsNoneAndNullable) {
  Uuid zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(NullableUuid(zero).has_value());
  auto u = *Uuid::Parse("00000000-0000-0000-0000-000000000001");
  EXPECT_FALSE(u.IsZero());
  EXPECT_EQ(NullableUuid(u), u);
}

TEST(Uuid, NewRandomIsVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = Uuid::NewRandom();
    ASSERT_TRUE(u.ok());
    std::string s = u->String();
    // Position 14 holds the version digit and position 19 the variant digit, both set by
    // NewRandom's bit masks.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b') << s;
    EXPECT_EQ(Uuid::Parse(s), *u);
    seen.insert(*u);
  }
  // All 100 draws must differ.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace selvarinth::db
