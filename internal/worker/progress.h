// The worker's side of the progress channel: while a job runs, its
// percentage goes out on the Redis channel "selvarinth:progress:" + job id
// as a decimal integer ("42"), for whoever follows the job's event stream.
//
// Best effort: nobody may be listening, and a failed publish is ignored;
// the job's row holds the progress that counts.
//
// Thread-safety: RedisProgress keeps only a reference to the shared client
// and is used by any number of threads; the client must outlive it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/redis/client.h"

namespace selvarinth::worker {

class ProgressPublisher {
 public:
  virtual ~ProgressPublisher() = default;
  virtual void Publish(const Context& ctx, const std::string& job_id, std::int64_t percent) = 0;
};

class RedisProgress final : public ProgressPublisher {
 public:
  explicit RedisProgress(redis::Client& rdb) : rdb_(&rdb) {}
  void Publish(const Context& ctx, const std::string& job_id, std::int64_t percent) override;

 private:
  redis::Client* rdb_;  // not owned
};

RedisProgress NewRedisProgress(redis::Client& rdb);

}  // namespace selvarinth::worker
