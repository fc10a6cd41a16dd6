// One HTTP/1.1 exchange on libcurl, driven by the calling thread: the
// request body is pulled from a Reader (or memory) while it is sent, and
// the response body is pulled by the caller through Read, so neither is
// ever held whole in memory. Cancellation of the context wakes a waiting
// transfer at once; its deadline bounds every wait.
//
// Only http and https are spoken, redirects are not followed and the path
// is sent as given (no dot-segment squashing, which would change what was
// signed). A Transfer is used by one thread at a time; a HandlePool is
// thread-safe and keeps idle curl handles with their open connections.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/reader.h"

namespace selvarinth::storage {

class HandlePool {
 public:
  HandlePool();
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  struct Handles {
    void* multi = nullptr;  // CURLM*
    void* easy = nullptr;   // CURL*
  };
  // Idle handles (reset, connections kept) or fresh ones.
  Result<Handles> Take();
  void Give(Handles h);

 private:
  std::mutex mu_;
  std::vector<Handles> idle_;  // guarded by mu_
};

struct HttpRequest {
  std::string method;                // GET, HEAD, PUT, POST or DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The body: `body_reader` yields exactly `body_size` bytes when set,
  // otherwise `body` (which must outlive the transfer) is sent when
  // `has_body`.
  Reader* body_reader = nullptr;
  std::int64_t body_size = 0;
  std::string_view body;
  bool has_body = false;
  // Redirects to follow (still http and https only); 0 follows none.
  int max_redirects = 0;
};

class Transfer {
 public:
  Transfer(std::shared_ptr<HandlePool> pool, const Context& ctx);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the final response's status and
  // headers. Fails on transport errors, cancellation, or a failing body
  // source (whose error is returned as is).
  Error Start(HttpRequest req);

  int status() const { return status_; }
  // The value of a response header (name in lower case), or "".
  std::string_view Header(std::string_view name) const;

  // Pulls response body bytes; 0 at the end. REQUIRES: Start succeeded.
  Result<std::size_t> Read(char* buf, std::size_t n);

  // Runs the exchange to its end, keeping the first `limit` body bytes
  // (for error replies and XML documents).
  Result<std::string> Finish(std::size_t limit);

 private:
  struct Waker;
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnRead(char* data, std::size_t size, std::size_t n, void* self);

  template <typename Pred>
  Error Drive(Pred done);
  void Resume();
  Error TransferError() const;

  std::shared_ptr<HandlePool> pool_;
  HandlePool::Handles h_;
  Context ctx_;
  std::shared_ptr<Waker> waker_;
  CancelCallback on_cancel_;
  void* header_list_ = nullptr;  // curl_slist*
  std::string method_, url_;
  char errbuf_[256] = {};
  Error setup_error_;

  // Request body.
  Reader* src_ = nullptr;
  std::int64_t src_left_ = 0;
  std::int64_t src_size_ = 0;
  Error src_error_;
  std::string_view mem_;

  // Response.
  int max_redirects_ = 0;
  int status_ = 0;
  bool headers_done_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool done_ = false;
  int result_ = 0;  // CURLcode

  // Response body: into the caller's buffer while Read waits, the rest of
  // one chunk into pending_; further chunks pause the transfer.
  char* target_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t got_ = 0;
  std::string pending_;
  std::size_t pending_off_ = 0;
  bool paused_ = false;
  bool collect_ = false;
  std::size_t collect_limit_ = 0;
  std::string collected_;
};

}  // namespace selvarinth::storage
