// The Redis client every program shares: RESP2 over TCP, or over TLS for
// rediss:// URLs, with AUTH and SELECT from the URL (see url.h).
//
// Ordinary commands run on a pool of connections shared by all threads; a
// command waits for a free connection when all are busy. Long waits never
// hold a pool connection: blocking commands (DoBlocking, XReadGroup with a
// block time) run on dedicated connections kept beside the pool, and every
// Subscription owns a connection of its own.
//
// Every call takes a Context and honours it: its deadline bounds each wait
// (together with the client's read time-out), and a cancel interrupts a
// call blocked on the network at once. A command cut short that way, or
// failing on the network, closes its connection (the reply might still
// come and would answer the wrong command); the next command opens a new
// one. A malformed reply is an error (ErrProtocol), never a crash or hang.
// (Only the host name lookup of a new connection does not watch the
// Context; use an address in the URL where that matters.)
//
// Errors: an error reply of the server comes back as an Error whose text is
// the server's ("WRONGPASS ...", "BUSYGROUP ...") and which Is(ErrServer);
// a closed client gives ErrClosed; the Context's end gives ErrCanceled or
// ErrDeadlineExceeded; network failures read like "dial tcp
// 127.0.0.1:6379: connect: connection refused" or "redis: i/o timeout".
//
// Thread-safety: a Client is used by any number of threads at once. It must
// outlive every call into it; Close it once nothing uses it any more
// (subscriptions may live on: they own their connections).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/redis/reply.h"
#include "internal/redis/subscription.h"
#include "internal/redis/url.h"

namespace selvarinth::redis {

// One stream entry: its id and its field/value pairs in stream order.
struct XMessage {
  std::string id;
  std::vector<std::pair<std::string, std::string>> values;

  // The value of `field`, or nothing when the entry lacks it.
  std::optional<std::string_view> Value(std::string_view field) const;
};

struct XStream {
  std::string stream;
  std::vector<XMessage> messages;
};

struct XReadGroupArgs {
  std::string group;
  std::string consumer;
  std::vector<std::string> streams;  // names
  std::vector<std::string> ids;      // one per stream; ">" for new entries
  std::int64_t count = 0;            // COUNT; 0 leaves it out
  // BLOCK in whole milliseconds (a positive time under 1 ms counts as 1 ms,
  // so it never turns into BLOCK 0); zero blocks until an entry comes or the
  // Context ends; nothing sends no BLOCK.
  std::optional<Duration> block;
  bool noack = false;
};

struct XPendingExtArgs {
  std::string stream;
  std::string group;
  Duration idle{};          // IDLE in milliseconds; zero leaves it out
  std::string start = "-";
  std::string end = "+";
  std::int64_t count = 0;
  std::string consumer;     // empty: every consumer
};

struct XPendingEntry {
  std::string id;
  std::string consumer;
  Duration idle{};
  std::int64_t deliveries = 0;
};

struct XClaimArgs {
  std::string stream;
  std::string group;
  std::string consumer;
  Duration min_idle{};
  std::vector<std::string> ids;
};

class Client {
 public:
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any command: `args` is the command name followed by its arguments, each
  // sent as a binary-safe bulk string. Returns the reply as the server sent
  // it; an error reply at the top becomes an Error (see above), error
  // elements inside an array stay Reply values of kind Error.
  Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args);
  // Do for a command that may wait on the server (BLPOP, XREAD ... BLOCK):
  // runs on a dedicated connection and allows `block` (zero: no limit) plus
  // the read time-out before giving up.
  Result<Reply> DoBlocking(const Context& ctx, const std::vector<std::string>& args, Duration block);

  Error Ping(const Context& ctx);
  // SET key value, with PX expiry when `expiry` is positive (rounded down
  // to whole milliseconds, at least 1).
  Error Set(const Context& ctx, const std::string& key, const std::string& value, Duration expiry = {});
  // GET: the value, or nothing when the key does not exist.
  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key);
  // DEL: how many of the keys existed.
  Result<std::int64_t> Del(const Context& ctx, const std::vector<std::string>& keys);

  // XGROUP CREATE stream group start MKSTREAM. A group that exists already
  // gives the server's "BUSYGROUP ..." error.
  Error XGroupCreateMkStream(const Context& ctx, const std::string& stream, const std::string& group,
                             const std::string& start);
  // XADD stream * field value ...: the id the server assigned. No cap.
  Result<std::string> XAdd(const Context& ctx, const std::string& stream,
                           const std::vector<std::pair<std::string, std::string>>& values);
  // XREADGROUP: the entries per stream; empty when a block time passed
  // without any.
  Result<std::vector<XStream>> XReadGroup(const Context& ctx, const XReadGroupArgs& args);
  // XACK: how many of the ids were pending and are acknowledged now.
  Result<std::int64_t> XAck(const Context& ctx, const std::string& stream, const std::string& group,
                            const std::vector<std::string>& ids);
  // XPENDING stream group [IDLE ms] start end count [consumer].
  Result<std::vector<XPendingEntry>> XPendingExt(const Context& ctx, const XPendingExtArgs& args);
  // XCLAIM: the entries now pending for args.consumer, in the server's order
  // (ids no longer in the stream, or not idle long enough, are left out).
  Result<std::vector<XMessage>> XClaim(const Context& ctx, const XClaimArgs& args);

  // PUBLISH: how many subscribers received the message.
  Result<std::int64_t> Publish(const Context& ctx, const std::string& channel, const std::string& message);
  // SUBSCRIBE on a connection of its own; returns once the server has
  // confirmed every channel (waiting as long as the Context allows).
  Result<std::unique_ptr<Subscription>> Subscribe(const Context& ctx, const std::vector<std::string>& channels);

  // Closes the idle connections and refuses new calls with ErrClosed;
  // connections in use close as their calls end. Idempotent.
  void Close();

  const Options& options() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Client>> NewClient(const Options& options);
  std::unique_ptr<Impl> impl_;
};

// A client for `options` without touching the network (connections open on
// first use). Fails only when TLS cannot be set up.
Result<std::unique_ptr<Client>> NewClient(const Options& options);

// Parses `url` ("redis: parse url: %w" on failure), builds the client and
// sends PING under `ctx`; when that fails the client is closed and the
// error is "redis: ping: %w" (an unreachable server, a refused password).
Result<std::unique_ptr<Client>> Connect(const Context& ctx, std::string_view url);
Result<std::unique_ptr<Client>> Connect(const Context& ctx, const Options& options);

}  // namespace selvarinth::redis
