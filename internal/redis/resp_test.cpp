/*
 * Tests the RESP parser and command encoder without a server. Each table case is parsed from a
 * whole buffer and again with the bytes arriving one at a time, so every split point must give the
 * same result. Further tests cover back-to-back replies in one buffer, resuming an array after the
 * caller discards consumed bytes, and binary-safe encoding.
 */
#include "internal/redis/resp.h"

#include <gtest/gtest.h>

#include <string>

namespace selvarinth::redis {
namespace {

// A compact rendering of a reply, so expectations read as one line.
std::string Show(const Reply& r) {
  // Text is printed raw after its prefix, so a bulk holding CRLF stays visible and an empty bulk
  // shows as "$".
  switch (r.kind) {
    case Reply::Kind::Nil: return "nil";
    case Reply::Kind::Status: return "+" + r.str;
    case Reply::Kind::Error: return "-" + r.str;
    case Reply::Kind::Integer: return ":" + std::to_string(r.integer);
    case Reply::Kind::Bulk: return "$" + r.str;
    case Reply::Kind::Array: {
      std::string s = "[";
      for (std::size_t i = 0; i < r.elements.size(); ++i) s += (i ? "," : "") + Show(r.elements[i]);
      return s + "]";
    }
  }
  return "?";
}

// Parses one reply from `input`, either at once or with the bytes arriving
// one by one; "need more" or "malformed: <why>" when no reply results.
std::string ParseOne(const std::string& input, bool trickle) {
  Parser p;
  std::string buf;
  std::size_t pos = 0;
  Reply out;
  Error err;
  Parser::Status st = Parser::Status::kNeedMore;
  if (!trickle) {
    buf = input;
    st = p.Next(buf, pos, out, err);
  } else {
    // The buffer grows by one byte per call while pos and the parser carry over, which exercises
    // resumption at every split.
    for (char c : input) {
      buf.push_back(c);
      st = p.Next(buf, pos, out, err);
      // Stops at the first result other than kNeedMore.
      if (st != Parser::Status::kNeedMore) break;
    }
  }
  if (st == Parser::Status::kNeedMore) return "need more";
  if (st == Parser::Status::kMalformed) {
    // Every malformed result must wrap ErrProtocol.
    EXPECT_TRUE(err.Is(ErrProtocol)) << err.message();
    return "malformed: " + err.message();
  }
  // A finished reply must consume all input, so a case with trailing bytes fails here.
  EXPECT_EQ(pos, buf.size()) << "a complete reply must be consumed whole";
  return Show(out);
}

struct Case {
  std::string name;
  std::string input;
  std::string want;
};

TEST(Parser, RepliesWholeAndTrickled) {
  std::string deep;
  // 33 nested single-element arrays: the 33rd header finds 32 frames, equal to max_depth, and
  // fails before the innermost integer is read.
  for (int i = 0; i < 33; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  // The over-limit lengths are one above the default caps: (512 << 20) + 1 = 536870913 and (1 <<
  // 24) + 1 = 16777217. The endless line is 70001 bytes with no CRLF, above the 64 KiB line cap.
  const Case cases[] = {
      {"status", "+OK\r\n", "+OK"},
      {"error", "-ERR wrong type\r\n", "-ERR wrong type"},
      {"integer", ":42\r\n", ":42"},
      {"negative integer", ":-7\r\n", ":-7"},
      {"bulk", "$3\r\nfoo\r\n", "$foo"},
      {"empty bulk", "$0\r\n\r\n", "$"},
      {"bulk holding CRLF", "$4\r\na\r\nb\r\n", "$a\r\nb"},
      {"nil bulk", "$-1\r\n", "nil"},
      {"nil array", "*-1\r\n", "nil"},
      {"empty array", "*0\r\n", "[]"},
      {"stream read shape", "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n",
       "[[$s,[[$1-0,[$f,$v]]]]]"},
      {"nested then nil", "*2\r\n*1\r\n:1\r\n$-1\r\n", "[[:1],nil]"},
      {"incomplete bulk", "$5\r\nab", "need more"},
      {"incomplete array", "*2\r\n:1\r\n", "need more"},
      {"no line end yet", "+OK", "need more"},
      {"unknown type byte", "?x\r\n", "malformed: redis: protocol error: unknown reply type byte 0x3f"},
      {"letters in integer", ":12a\r\n", "malformed: redis: protocol error: bad integer"},
      {"empty integer", ":\r\n", "malformed: redis: protocol error: bad integer"},
      {"integer overflow", ":99999999999999999999\r\n", "malformed: redis: protocol error: bad integer"},
      {"bulk length below -1", "$-2\r\n", "malformed: redis: protocol error: bad bulk length"},
      {"bulk length not a number", "$abc\r\n", "malformed: redis: protocol error: bad bulk length"},
      {"bulk without CRLF", "$3\r\nfooXY", "malformed: redis: protocol error: bulk not terminated by CRLF"},
      {"bulk over limit", "$536870913\r\n", "malformed: redis: protocol error: bulk length over limit"},
      {"array length below -1", "*-5\r\n", "malformed: redis: protocol error: bad array length"},
      {"array over limit", "*16777217\r\n", "malformed: redis: protocol error: array length over limit"},
      {"nesting too deep", deep, "malformed: redis: protocol error: nesting too deep"},
      {"endless line", "+" + std::string(70000, 'a'), "malformed: redis: protocol error: line too long"},
      {"empty line", "\r\n", "malformed: redis: protocol error: empty line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseOne(c.input, false), c.want) << c.name << " (whole)";
    EXPECT_EQ(ParseOne(c.input, true), c.want) << c.name << " (trickled)";
  }
}

TEST(Parser, BackToBackRepliesAndResumedArray) {
  Parser p;
  // Two complete replies, then an array whose first bulk has only 1 of its 3 payload bytes.
  std::string buf = "+A\r\n:2\r\n*2\r\n$1\r\nx";
  std::size_t pos = 0;
  Reply r;
  Error err;
  ASSERT_EQ(p.Next(buf, pos, r, err), Parser::Status::kDone);
  EXPECT_EQ(Show(r), "+A");
  ASSERT_EQ(p.Next(buf, pos, r, err), Parser::Status::kDone);
  EXPECT_EQ(Show(r), ":2");
  // The array header is consumed, but pos stays before the incomplete "$1" header.
  ASSERT_EQ(p.Next(buf, pos, r, err), Parser::Status::kNeedMore);
  EXPECT_TRUE(p.InReply());
  // The caller drops what was consumed, as a connection does, and the
  // array goes on where it stopped.
  buf.erase(0, pos);
  // This works because the parser keeps only its open array frames, never offsets into the
  // caller's buffer.
  pos = 0;
  buf += "\r\n$1\r\ny\r\n+B\r\n";
  ASSERT_EQ(p.Next(buf, pos, r, err), Parser::Status::kDone);
  EXPECT_EQ(Show(r), "[$x,$y]");
  EXPECT_FALSE(p.InReply());
  // The "+B" after the array is left in the buffer for the next call.
  ASSERT_EQ(p.Next(buf, pos, r, err), Parser::Status::kDone);
  EXPECT_EQ(Show(r), "+B");
}

TEST(AppendCommand, EncodesBinarySafeBulkStrings) {
  std::string out;
  AppendCommand(out, {"SET", "k", std::string("a\0\r\nb", 5)});
  // The explicit length of 31 is needed because the expected bytes contain a NUL: 4+4+5+4+3+4+7.
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0\r\nb\r\n", 31));
}

}  // namespace
}  // namespace selvarinth::redis
