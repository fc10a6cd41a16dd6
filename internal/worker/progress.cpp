/*
 * Sends each percentage as decimal text on the job's own Redis channel, ignoring whatever the
 * publish returns.
 */
#include "internal/worker/progress.h"

namespace selvarinth::worker {

RedisProgress NewRedisProgress(redis::Client& rdb) { return RedisProgress(rdb); }

void RedisProgress::Publish(const Context& ctx, const std::string& job_id, std::int64_t percent) {
  (void)rdb_->Publish(ctx, "selvarinth:progress:" + job_id, std::to_string(percent));
}

}  // namespace selvarinth::worker
