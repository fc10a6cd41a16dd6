// The job queue between selvarinth-api and selvarinth-worker: the Redis
// stream "selvarinth:jobs" read by the consumer group "workers". Each
// entry goes to one consumer and stays pending for it until acknowledged;
// entries left pending too long are taken over by another consumer (Reap).
// Entries are never deleted.
//
// Thread-safety: a Queue holds only a reference to the shared client and
// is used by any number of threads at once. The client must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/redis/client.h"

namespace selvarinth::queue {

inline constexpr char kStream[] = "selvarinth:jobs";
inline constexpr char kGroup[] = "workers";

// One job message as it stands in the stream. A field missing from the
// entry is the empty text.
struct Job {
  std::string EntryID;  // the id Redis gave the entry
  std::string JobID;
  std::string TenantID;
  std::string AssetID;
  std::string Preset;
};

class Queue {
 public:
  explicit Queue(redis::Client& rdb) : rdb_(&rdb) {}

  // XADD of the four fields with an id assigned by Redis, no length cap.
  // The client's error, if any, is returned unchanged.
  Error Enqueue(const Context& ctx, const std::string& job_id, const std::string& tenant_id,
                const std::string& asset_id, const std::string& preset);

  // Waits up to `block` (whole milliseconds; zero waits until an entry
  // comes or the Context ends) for one entry never delivered to the group
  // and makes it pending for `consumer`. Nothing and no error when the time
  // passes without one; other failures are "queue: read group: %w".
  Result<std::optional<Job>> Claim(const Context& ctx, const std::string& consumer, Duration block);

  // XACK of one entry; the client's error, if any, unchanged.
  Error Ack(const Context& ctx, const std::string& entry_id);

  // Takes over, for `consumer`, up to `count` of the oldest entries that
  // any consumer has left unacknowledged for at least `min_idle`, in the
  // order Redis returns them; their idle time restarts. Failures are
  // "queue: xpending: %w" and "queue: xclaim: %w".
  Result<std::vector<Job>> Reap(const Context& ctx, const std::string& consumer, Duration min_idle,
                                std::int64_t count);

 private:
  redis::Client* rdb_;  // not owned
};

// Makes sure the group exists (creating the stream when needed) and returns
// the queue. A group that exists already is success; any other failure is
// "queue: create group: %w".
Result<Queue> New(const Context& ctx, redis::Client& rdb);

}  // namespace selvarinth::queue
