// The process context of a server: cancelled by the first SIGINT or
// SIGTERM; later signals are absorbed. Construct it in main before any
// other thread starts (the signals are blocked in the calling thread and
// so in every thread started after it). Destroying it stops the watch.
#pragma once

#include <atomic>
#include <thread>

#include "internal/base/context.h"

namespace selvarinth::signals {

class ProcessContext {
 public:
  ProcessContext();
  ~ProcessContext();
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // The signal that cancelled the context (0 while none arrived).
  int received() const { return received_.load(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace selvarinth::signals
