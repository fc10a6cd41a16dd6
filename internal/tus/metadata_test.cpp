/*
 * Checks the base64 helpers and the Upload-Metadata parser and encoder against fixed inputs. It
 * covers round trips of known byte and text pairs and the rejection of malformed base64. It also
 * covers accepted header shapes with their decoded maps, the exact error text for each kind of bad
 * pair, and that encoding sorts keys and parses back to the same map.
 */
#include "internal/tus/metadata.h"

#include <gtest/gtest.h>

namespace selvarinth::tus {
namespace {

// Every pair must survive both directions; the last pair holds a zero byte and bytes above 0x7f,
// so its raw side is built with an explicit length.
TEST(Base64, KnownVectorsAndStrictness) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [raw, enc] : vectors) {
    EXPECT_EQ(Base64Encode(raw), enc);
    EXPECT_EQ(Base64Decode(enc), raw) << enc;
  }
  // Each rejected form breaks one rule: missing or surplus padding, data after padding, nonzero
  // leftover bits in the last symbol before padding, a character outside the alphabet, or an
  // embedded blank.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zg==Zg==", "Zh==", "Zm9=", "Zm-v", "Zm9v YQ=="}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

TEST(ParseMetadata, ValidHeaders) {
  struct Case {
    std::string header;
    Metadata want;
  };
  // A key without a value decodes to an empty string whether or not a blank follows it, and a
  // header of only blanks counts as empty.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"filename aGVsbG8udHh0", {{"filename", "hello.txt"}}},
      {"filename aGVsbG8udHh0,tenant_id YWJj", {{"filename", "hello.txt"}, {"tenant_id", "abc"}}},
      {"a YQ==, b Yg==", {{"a", "a"}, {"b", "b"}}},  // blanks after commas, as clients send them
      {"empty,other", {{"empty", ""}, {"other", ""}}},
      {"empty ", {{"empty", ""}}},
      {"bin //4AAQ==", {{"bin", std::string("\xff\xfe\x00\x01", 4)}}},
  };
  for (const auto& c : cases) {
    auto got = ParseMetadata(c.header);
    ASSERT_TRUE(got.ok()) << c.header << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.header;
  }
}

TEST(ParseMetadata, MalformedHeadersNameTheFault) {
  struct Case {
    std::string header;
    std::string error;
  };
  // A trailing comma counts as an empty pair, a second value after a blank makes the first value
  // bad base64, and a key is quoted as its raw bytes.
  const Case cases[] = {
      {"a YQ==,,b Yg==", "invalid Upload-Metadata: empty pair"},
      {"a YQ==,", "invalid Upload-Metadata: empty pair"},
      {"a notbase64!", "invalid Upload-Metadata: value of \"a\" is not base64"},
      {"a YQ", "invalid Upload-Metadata: value of \"a\" is not base64"},
      {"a YQ== Yg==", "invalid Upload-Metadata: value of \"a\" is not base64"},
      {"a YQ==,a Yg==", "invalid Upload-Metadata: duplicate key \"a\""},
      {"k\x01 YQ==", "invalid Upload-Metadata: bad key \"k\\x01\""},
      {"caf\xc3\xa9 YQ==", "invalid Upload-Metadata: bad key \"café\""},
  };
  for (const auto& c : cases) {
    auto got = ParseMetadata(c.header);
    ASSERT_FALSE(got.ok()) << c.header;
    EXPECT_EQ(got.error().message(), c.error) << c.header;
  }
}

// The value holding a comma and a blank must pass through base64 intact, and the empty value must
// come out as a bare key.
TEST(EncodeMetadata, ReadsBackAndOrdersKeys) {
  Metadata m{{"tenant_id", "6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}, {"filename", "clip, final.mp4"}, {"flag", ""}};
  std::string header = EncodeMetadata(m);
  EXPECT_EQ(header, "filename Y2xpcCwgZmluYWwubXA0,flag,tenant_id NmYxYzJhOGUtM2I0ZC00ZTVmLThhOWItMGMxZDJlM2Y0YTVi");
  auto back = ParseMetadata(header);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace selvarinth::tus
