/*
 * Pins the duration grammar in both directions and the quoting used in error messages; each table
 * case streams its own text into the failure output, so one bad entry is named on its own.
 */
#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace selvarinth {
namespace {

using namespace std::chrono_literals;

// Covers a sign, every unit, fractions missing their leading or trailing digit, and chained units;
// "1h30m" and "1.5h" must both come out as exactly 90 minutes.
TEST(ParseDuration, AcceptsTheGrammar) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},        {"90s", 90s},          {"1h30m", 90min},     {"1.5h", 90min},
      {"-5m", -5min},    {"+2s", 2s},           {"15m", 15min},       {"720h", 720h},
      {"300ms", 300ms},  {"7us", 7us},          {"7\xC2\xB5s", 7us},  {"7\xCE\xBCs", 7us},
      {"12ns", 12ns},    {".5s", 500ms},        {"1.s", 1s},          {"1m0.25s", 60250ms},
      {"-0", 0ns},       {"2h45m30.5s", 2h + 45min + 30500ms},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RefusesMalformedText) {
  // Refused are unitless numbers other than zero, spaces, upper-case units, exponents and
  // overflow: "3000000h" is 1.08e19 ns, above the int64 limit of about 9.22e18.
  for (const char* text : {"", "10", "-", "h", "1x", "1.5", ".s", "1h 30m", " 1h", "1H", "s1", "9999999999999999999h",
                           "3000000h", "1e3s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(FormatDuration, MatchesTheParseableForm) {
  // Zero is written "0s", and larger units keep their zero tails, as in "1h30m0s".
  EXPECT_EQ(FormatDuration(0ns), "0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(-5min), "-5m0s");
  EXPECT_EQ(FormatDuration(250us), "250\xC2\xB5s");
  EXPECT_EQ(FormatDuration(12ns), "12ns");
  EXPECT_EQ(FormatDuration(2500us), "2.5ms");
}

TEST(Quote, EscapesLikeAGoQuotedString) {
  EXPECT_EQ(Quote("INFO"), "\"INFO\"");
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\nnl"), "\"tab\\there\\nnl\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(Quote("bad\xFFutf"), "\"bad\\xffutf\"");
}

}  // namespace
}  // namespace selvarinth
