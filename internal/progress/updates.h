// Job progress as the API reads it, and the receive-only queue that carries
// it from a subscription's background task to the reader.
//
// Updates is a bounded queue with one writer and one reader. The writer
// closes it when no more updates come; the reader takes what is queued and
// then learns of the close. A writer task may be tied to the queue with
// Attach: destroying the queue then stops that task and waits for it, so a
// task never outlives the reader's interest.
//
// Thread-safety: Send and Close from the writer, Receive from the reader,
// at the same time; Attach and destruction by the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"

namespace selvarinth::progress {

struct Update {
  std::string JobID;
  std::int64_t Percent = 0;
};

class Updates {
 public:
  explicit Updates(std::size_t capacity);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Reader: the next update, waiting for one. Nothing once the queue is
  // closed and empty, or when `ctx` ends first (ctx.Done() tells which).
  std::optional<Update> Receive(const Context& ctx);

  // Writer: queues `u`, waiting while the queue is full. False, with `u`
  // dropped, when `ctx` ends during that wait or the queue is closed.
  bool Send(const Context& ctx, Update u);
  // Writer: no more updates. Idempotent.
  void Close();

  // Owner: `task` writes into this queue and ends soon after `stop` is
  // called; the destructor calls `stop` and joins `task`.
  void Attach(std::thread task, std::function<void()> stop);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with cancel callbacks
  std::thread task_;
  std::function<void()> stop_;
};

}  // namespace selvarinth::progress
