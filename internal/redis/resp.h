// RESP2 wire coding: commands out as arrays of bulk strings, replies in
// through a resumable parser. Used by the connections of this package; a
// separate header so the parser can be tested on hostile bytes alone.
//
// The parser never trusts a length it reads: bulk lengths, array lengths,
// nesting depth and line lengths are bounded, and nothing is allocated
// ahead of the bytes that back it. Thread-safety: a Parser belongs to one
// connection and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/redis/reply.h"

namespace selvarinth::redis {

// Appends the command `args` (name first) as one RESP array of bulk strings.
void AppendCommand(std::string& out, const std::vector<std::string>& args);

struct ParserLimits {
  std::int64_t max_bulk = 512LL << 20;    // the server's own default cap
  std::int64_t max_array = 1LL << 24;
  std::size_t max_depth = 32;             // replies of this system nest 5 deep
  std::size_t max_line = 64 << 10;        // status, error and length lines
};

class Parser {
 public:
  enum class Status { kDone, kNeedMore, kMalformed };

  explicit Parser(ParserLimits limits = {}) : limits_(limits) {}

  // Continues the reply in progress with the bytes of `in` from `pos` on,
  // advancing `pos` past everything it has taken in. kDone: `out` holds the
  // next complete reply. kNeedMore: call again once more bytes follow the
  // unread rest (the rest stays unread). kMalformed: `error` says why; the
  // stream is beyond repair.
  Status Next(std::string_view in, std::size_t& pos, Reply& out, Error& error);

  // True between the first byte of a reply and its end.
  bool InReply() const { return !stack_.empty(); }

 private:
  struct Frame {
    Reply array;
    std::int64_t remaining;
  };
  ParserLimits limits_;
  std::vector<Frame> stack_;
};

}  // namespace selvarinth::redis
