#include "internal/playtoken/base64url.h"

#include <gtest/gtest.h>

namespace selvarinth::playtoken {
namespace {

TEST(Base64URL, EncodesAndDecodesEveryTailLength) {
  // RFC 4648 test vectors, URL alphabet, padding dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xfe", "-__-"},
  };
  for (const auto& [raw, enc] : cases) {
    std::string out;
    AppendBase64URL(out, raw);
    EXPECT_EQ(out, enc);
    EXPECT_EQ(DecodeBase64URL(enc), raw) << enc;
  }
}

TEST(Base64URL, RejectsAnythingNotCanonical) {
  for (const char* bad : {"Zg==", "Zm9v+A", "Zm9v/A", "Zm 9v", "Zm9v\n", "Z", "Zm9vY", "Zh", "Zm9", "Zm+"}) {
    EXPECT_FALSE(DecodeBase64URL(bad).has_value()) << '"' << bad << '"';
  }
  // "Zh" and "Zm9" differ from "Zg" and "Zm8" only in bits no byte uses.
  EXPECT_TRUE(DecodeBase64URL("Zm8").has_value());
}

}  // namespace
}  // namespace selvarinth::playtoken
