// The API's side of the progress channel: the worker publishes a running
// job's percentage on the Redis channel "selvarinth:progress:" + job id,
// as a decimal integer ("42"); a Subscriber turns that channel into a
// queue of Updates for one live event stream.
//
// A subscription lives until its Context ends or its Updates are
// destroyed, whichever comes first; then its background task closes the
// Redis subscription and the queue. Messages that are not integers are
// skipped. The queue holds 8 updates; while it is full the task waits (the
// server keeps later messages on the connection meanwhile).
//
// Thread-safety: a RedisSubscriber is shared by all requests; each
// Subscribe has its own connection and task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/progress/updates.h"
#include "internal/redis/client.h"

namespace selvarinth::progress {

inline constexpr char kChannelPrefix[] = "selvarinth:progress:";
inline constexpr std::size_t kQueueRoom = 8;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Subscribes to the progress of `job_id`. Returns once the subscription
  // is in place (updates published before that are not seen); a failure is
  // the Redis client's error, unchanged.
  virtual Result<std::unique_ptr<Updates>> Subscribe(const Context& ctx, const std::string& job_id) = 0;
};

class RedisSubscriber final : public Subscriber {
 public:
  explicit RedisSubscriber(redis::Client& rdb) : rdb_(&rdb) {}
  Result<std::unique_ptr<Updates>> Subscribe(const Context& ctx, const std::string& job_id) override;

 private:
  redis::Client* rdb_;  // not owned; must outlive Subscribe calls, not the subscriptions
};

RedisSubscriber NewRedisSubscriber(redis::Client& rdb);

// A progress message as a percentage: an optional sign and decimal digits
// that fit a signed 64-bit integer, nothing else (no blanks).
std::optional<std::int64_t> ParsePercent(std::string_view message);

}  // namespace selvarinth::progress
