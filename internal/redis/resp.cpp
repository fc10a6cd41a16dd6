/*
 * Encodes commands as RESP arrays of bulk strings and decodes replies with a resumable parser.
 * AppendCommand writes to the end of an outgoing buffer. Parser::Next reads element headers one
 * CRLF line at a time and keeps unfinished arrays on stack_ between calls. It advances the
 * caller's pos only past whole elements, so a later call with more bytes appended resumes where it
 * stopped. A malformed stream clears the stack and reports a ProtocolError.
 */
#include "internal/redis/resp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace selvarinth::redis {

void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  // Lengths are byte counts, so any byte, NUL and CRLF included, passes through unchanged;
  // {"GET","k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
  fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
  for (const std::string& a : args) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", a.size());
    out.append(a);
    out.append("\r\n");
  }
}

namespace {

// Strict decimal: an optional '-', then digits, no blanks, no overflow.
bool ParseInteger(std::string_view s, std::int64_t& v) {
  // Empty text and a lone sign are refused up front; from_chars takes no leading '+' or blanks,
  // reports overflow as result_out_of_range, and the ptr check rejects trailing text such as
  // "12a".
  if (s.empty() || s == "-") return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && ptr == last;
}

}  // namespace

Parser::Status Parser::Next(std::string_view in, std::size_t& pos, Reply& out, Error& error) {
  // Clearing the stack drops any half-built array, so InReply turns false; nothing can be resumed
  // after a malformed result.
  auto fail = [&](std::string what) {
    error = ProtocolError(what);
    stack_.clear();
    return Status::kMalformed;
  };
  for (;;) {
    // One element header: a type byte and a line ending in CRLF.
    std::size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      // With no CRLF yet, the unread rest is refused once it already exceeds the cap, which bounds
      // buffering for a line that never ends (70001 bytes against the 64 KiB default).
      if (in.size() - pos > limits_.max_line) return fail("line too long");
      return Status::kNeedMore;
    }
    // The measured length eol - pos includes the type byte.
    if (eol - pos > limits_.max_line) return fail("line too long");
    // A CRLF at pos leaves no type byte to read.
    if (eol == pos) return fail("empty line");
    char type = in[pos];
    std::string_view line = in.substr(pos + 1, eol - pos - 1);
    std::size_t next = eol + 2;

    Reply leaf;
    switch (type) {
      case '+':
      case '-':
        leaf.kind = type == '+' ? Reply::Kind::Status : Reply::Kind::Error;
        leaf.str.assign(line);
        break;
      case ':':
        leaf.kind = Reply::Kind::Integer;
        if (!ParseInteger(line, leaf.integer)) return fail("bad integer");
        break;
      case '$': {
        std::int64_t n = 0;
        // A length of -1 is a nil bulk: leaf keeps Kind::Nil and no payload is read.
        if (!ParseInteger(line, n) || n < -1) return fail("bad bulk length");
        // Checked before waiting for the payload, so a huge declared length fails at once instead
        // of being buffered.
        if (n > limits_.max_bulk) return fail("bulk length over limit");
        if (n >= 0) {
          // Taken whole or not at all, so a half-read bulk leaves its header
          // unread for the next call.
          std::size_t len = static_cast<std::size_t>(n);
          // The payload and its CRLF must both be present, or the header stays unread; for
          // "$5\r\nab", next is 4 and 2 bytes remain against 7 needed, so pos stays at 0.
          if (in.size() - next < len + 2) return Status::kNeedMore;
          if (in.substr(next + len, 2) != "\r\n") return fail("bulk not terminated by CRLF");
          leaf.kind = Reply::Kind::Bulk;
          leaf.str.assign(in.substr(next, len));
          next += len + 2;
        }
        break;
      }
      case '*': {
        std::int64_t n = 0;
        if (!ParseInteger(line, n) || n < -1) return fail("bad array length");
        if (n > limits_.max_array) return fail("array length over limit");
        if (n > 0) {
          if (stack_.size() >= limits_.max_depth) return fail("nesting too deep");
          Frame f;
          f.array.kind = Reply::Kind::Array;
          // The reserve is capped at 64 so a declared length is not allocated ahead of the
          // elements that actually arrive.
          f.array.elements.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 64)));
          f.remaining = n;
          stack_.push_back(std::move(f));
          // The array header is consumed now and its frame lives in stack_, so a later kNeedMore
          // resumes inside the array without rereading the header.
          pos = next;
          continue;
        }
        // For n == -1 the leaf stays Nil (a nil array); n == 0 is an empty array that is finished
        // at once.
        if (n == 0) leaf.kind = Reply::Kind::Array;
        break;
      }
      default:
        return fail(fmt::format("unknown reply type byte 0x{:02x}", static_cast<unsigned char>(type)));
    }
    pos = next;

    // Hang the finished element on its array; close every array it fills.
    for (;;) {
      if (stack_.empty()) {
        out = std::move(leaf);
        return Status::kDone;
      }
      Frame& top = stack_.back();
      top.array.elements.push_back(std::move(leaf));
      // The array still expects elements, so control returns to reading the next header.
      if (--top.remaining > 0) break;
      leaf = std::move(top.array);
      stack_.pop_back();
    }
  }
}

}  // namespace selvarinth::redis
