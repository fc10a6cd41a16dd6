#include "internal/progress/subscriber.h"

#include <charconv>
#include <utility>

namespace selvarinth::progress {

std::optional<std::int64_t> ParsePercent(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  // Read through the signed type so "-9223372036854775808" fits and its
  // positive twin does not.
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

RedisSubscriber NewRedisSubscriber(redis::Client& rdb) { return RedisSubscriber(rdb); }

Result<std::unique_ptr<Updates>> RedisSubscriber::Subscribe(const Context& ctx, const std::string& job_id) {
  auto sub = rdb_->Subscribe(ctx, {kChannelPrefix + job_id});
  if (!sub.ok()) return sub.error();

  auto updates = std::make_unique<Updates>(kQueueRoom);
  // The task's context ends with the caller's, or when the reader drops
  // the queue (the destructor of Updates calls stop).
  auto [task_ctx, stop] = WithCancel(ctx);
  std::thread task([sub = std::move(*sub), out = updates.get(), task_ctx = task_ctx, job_id] {
    for (;;) {
      auto m = sub->Receive(task_ctx);
      if (!m.ok()) break;  // the context ended or the message stream closed
      auto percent = ParsePercent(m->payload);
      if (!percent) continue;
      if (!out->Send(task_ctx, Update{job_id, *percent})) break;
    }
    sub->Close();
    out->Close();
  });
  updates->Attach(std::move(task), stop);
  return updates;
}

}  // namespace selvarinth::progress
