// One connection to the server: a TCP socket, TLS on top when asked for,
// the RESP parser and a wake-up descriptor through which a cancelled
// Context or Shutdown interrupts a blocked call. Internal to this package.
//
// Every wait polls the socket and the wake-up descriptor with the time left
// before the earlier of the call's own deadline and the Context's, so a
// deadline ends a wait within a millisecond and a cancel at once.
//
// Thread-safety: one thread uses a connection at a time; only Shutdown may
// be called from another thread meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/redis/reply.h"
#include "internal/redis/resp.h"
#include "internal/redis/url.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace selvarinth::redis {

class Conn {
 public:
  // Connects to o.host:o.port, runs the TLS handshake when `tls` is given,
  // then AUTH and SELECT as the options ask, all before `deadline`.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const Options& o, SSL_CTX* tls,
                                            Clock::time_point deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes `request` (one or more encoded commands) and reads one reply.
  // An error reply from the server is a Reply of kind Error, not a failure.
  // Any failure leaves the connection broken().
  Result<Reply> Roundtrip(const Context& ctx, std::string_view request, std::optional<Clock::time_point> deadline);
  Error Write(const Context& ctx, std::string_view bytes, std::optional<Clock::time_point> deadline);
  // Reads the next reply. With keep_on_cancel, a Context that ends while
  // waiting leaves the connection usable (a half-read reply is resumed by
  // the next call): subscriptions read unrequested messages this way.
  Result<Reply> Read(const Context& ctx, std::optional<Clock::time_point> deadline, bool keep_on_cancel = false);

  // Out of step with the server (a call failed or was cut short).
  bool broken() const { return broken_; }
  // Safe to hand out for the next command: not broken, nothing unread, and
  // the server has not closed its end meanwhile.
  bool Reusable();
  // Any thread: ends the connection; blocked and later calls fail with
  // ErrClosed.
  void Shutdown();

 private:
  struct Wake;
  Conn();

  Error Connect(const Context& ctx, const Options& o, Clock::time_point deadline);
  Error Handshake(const Context& ctx, SSL_CTX* tls, const std::string& host, Clock::time_point deadline);
  Error WaitIO(const Context& ctx, short events, std::optional<Clock::time_point> deadline);
  Error WriteAll(const Context& ctx, std::string_view bytes, std::optional<Clock::time_point> deadline);
  Result<Reply> ReadReply(const Context& ctx, std::optional<Clock::time_point> deadline);
  Error Fill(const Context& ctx, std::optional<Clock::time_point> deadline);
  Error Fail(Error e);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::shared_ptr<Wake> wake_;
  std::string in_;          // received, not yet parsed from in_pos_ on
  std::size_t in_pos_ = 0;
  Parser parser_;
  bool broken_ = false;
  std::atomic<bool> closed_{false};
  std::string peer_;        // "host:port" for error texts
};

}  // namespace selvarinth::redis
