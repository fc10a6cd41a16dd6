#include "internal/auth/encoding.h"

#include <gtest/gtest.h>

namespace selvarinth::auth {
namespace {

TEST(Base64, KnownVectorsInBothAlphabets) {
  struct Case {
    std::string in;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg"},
      {"fo", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\xfb\xff", 2), "+/8", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, Alphabet::kStd), c.std);
    EXPECT_EQ(Base64Encode(c.in, Alphabet::kURL), c.url);
    EXPECT_EQ(Base64Decode(c.std, Alphabet::kStd, true), c.in) << c.std;
    EXPECT_EQ(Base64Decode(c.url, Alphabet::kURL, true), c.in) << c.url;
  }
}

TEST(Base64, DecodeRefusals) {
  struct Case {
    const char* in;
    Alphabet alphabet;
    bool strict;
    bool ok;
  } cases[] = {
      {"Zm8=", Alphabet::kStd, false, false},   // padding
      {"Zm 8", Alphabet::kStd, false, false},   // blank
      {"-_8", Alphabet::kStd, false, false},    // URL characters in the standard alphabet
      {"+/8", Alphabet::kURL, false, false},    // and the other way round
      {"Zm9vY", Alphabet::kStd, false, false},  // a length no byte count gives
      {"Zm9", Alphabet::kStd, true, false},     // non-zero unused bits ("Zm8" is canonical)
      {"Zm9", Alphabet::kStd, false, true},     // accepted when not strict
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.in, c.alphabet, c.strict).has_value(), c.ok) << c.in;
  }
}

TEST(Hex, LowerCase) { EXPECT_EQ(HexEncode(std::string("\x00\xab\x7f\xff", 4)), "00ab7fff"); }

}  // namespace
}  // namespace selvarinth::auth
