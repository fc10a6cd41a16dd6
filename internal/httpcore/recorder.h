// In-memory ResponseWriter and request builder, for driving handlers in
// tests without sockets.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpcore/http.h"

namespace selvarinth::httpcore {

// Records what a handler does in public fields that tests read afterwards; as with a real writer
// the first status wins and Write or Flush imply 200 when none was set, while deadlines are
// ignored.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    // Zero means not started, so a WriteHeader after a Write keeps the implied 200.
    if (status == 0) status = s;
  }
  Error Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return Error();
  }
  Error Flush() override {
    WriteHeader(200);
    ++flushes;
    return Error();
  }
  bool Started() const override { return status != 0; }
  int Status() const override { return status; }
  void SetReadDeadline(Clock::time_point) override {}
  void SetWriteDeadline(Clock::time_point) override {}
  void Abort() override { aborted = true; }

  int status = 0;
  Headers header;
  std::string body;
  int flushes = 0;
  bool aborted = false;
};

// A body served from memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Reads at most what remains of data_; once pos_ reaches the end k is 0, which BodyReader
    // defines as the end of the body.
    std::size_t k = std::min(n, data_.size() - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A request for `target` ("/path?query") with the given method and body.
struct TestRequest {
  // The path is the target up to '?' as given, without percent-decoding, and the raw query is
  // whatever follows '?'.
  TestRequest(std::string_view method, std::string_view target, std::string body = "") : body_reader(std::move(body)) {
    req.method = std::string(method);
    req.target = std::string(target);
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    req.remote_addr = "192.0.2.1:1234";
    req.body = &body_reader;
  }
  // Copying is deleted because req.body points at this object's body_reader, so a copy would read
  // the original's body.
  TestRequest(const TestRequest&) = delete;
  Request req;
  StringBody body_reader;
};

}  // namespace selvarinth::httpcore
