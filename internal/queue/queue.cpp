/*
 * Maps the job queue onto one Redis stream and its consumer group, through the shared client's
 * stream commands. New makes sure the group exists. Enqueue appends entries. Claim hands one entry
 * that was never delivered to a single consumer. Ack removes an entry from the pending list. Reap
 * moves long-idle pending entries to another consumer. Claim and Reap both build Job values
 * through FromEntry, so a field the entry lacks reads as empty text.
 */
#include "internal/queue/queue.h"

namespace selvarinth::queue {

namespace {

// Fields are looked up by name, so their order in the entry does not matter; the Redis entry id
// becomes EntryID.
Job FromEntry(const redis::XMessage& m) {
  auto field = [&](std::string_view name) { return std::string(m.Value(name).value_or("")); };
  return Job{m.id, field("job_id"), field("tenant_id"), field("asset_id"), field("preset")};
}

}  // namespace

Result<Queue> New(const Context& ctx, redis::Client& rdb) {
  Error err = rdb.XGroupCreateMkStream(ctx, kStream, kGroup, "0");
  // Any server error Is(ErrServer), so the message text is checked for BUSYGROUP; a group made by
  // an earlier start counts as success.
  if (err && !(err.Is(redis::ErrServer) && err.message().find("BUSYGROUP") != std::string::npos)) {
    return Wrap("queue: create group", err);
  }
  return Queue(rdb);
}

Error Queue::Enqueue(const Context& ctx, const std::string& job_id, const std::string& tenant_id,
                     const std::string& asset_id, const std::string& preset) {
  auto id = rdb_->XAdd(ctx, kStream,
                       {{"job_id", job_id}, {"tenant_id", tenant_id}, {"asset_id", asset_id}, {"preset", preset}});
  return id.error();
}

Result<std::optional<Job>> Queue::Claim(const Context& ctx, const std::string& consumer, Duration block) {
  redis::XReadGroupArgs args;
  args.group = kGroup;
  args.consumer = consumer;
  args.streams = {kStream};
  // ">" asks only for entries never delivered to this group, so an entry pending for another
  // consumer is not handed out again here.
  args.ids = {">"};
  args.count = 1;
  args.block = block;
  auto streams = rdb_->XReadGroup(ctx, args);
  if (!streams.ok()) return Wrap("queue: read group", streams.error());
  for (const redis::XStream& s : *streams) {
    // With one stream and COUNT 1, the first non-empty stream holds the only entry read.
    if (!s.messages.empty()) return std::optional<Job>(FromEntry(s.messages.front()));
  }
  return std::optional<Job>();
}

Error Queue::Ack(const Context& ctx, const std::string& entry_id) {
  return rdb_->XAck(ctx, kStream, kGroup, {entry_id}).error();
}

Result<std::vector<Job>> Queue::Reap(const Context& ctx, const std::string& consumer, Duration min_idle,
                                     std::int64_t count) {
  redis::XPendingExtArgs pending_args;
  pending_args.stream = kStream;
  pending_args.group = kGroup;
  pending_args.idle = min_idle;
  pending_args.count = count;
  auto pending = rdb_->XPendingExt(ctx, pending_args);
  if (!pending.ok()) return Wrap("queue: xpending", pending.error());
  std::vector<Job> jobs;
  // Returns before XCLAIM when nothing is pending, so an empty reap sends XPENDING alone.
  if (pending->empty()) return jobs;

  redis::XClaimArgs claim_args;
  claim_args.stream = kStream;
  claim_args.group = kGroup;
  claim_args.consumer = consumer;
  // XCLAIM checks the idle time again, so an entry acknowledged or taken over between the two
  // calls is left out of the result.
  claim_args.min_idle = min_idle;
  for (const redis::XPendingEntry& p : *pending) claim_args.ids.push_back(p.id);
  auto claimed = rdb_->XClaim(ctx, claim_args);
  if (!claimed.ok()) return Wrap("queue: xclaim", claimed.error());
  jobs.reserve(claimed->size());
  for (const redis::XMessage& m : *claimed) jobs.push_back(FromEntry(m));
  return jobs;
}

}  // namespace selvarinth::queue
