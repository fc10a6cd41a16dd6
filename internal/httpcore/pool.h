// The blocking pool: threads on which handlers (and anything else that
// may block on the database, Redis, disk or a child process) run, so the
// I/O threads never wait. Threads are started on demand up to a limit and
// then kept; work beyond the limit queues. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace selvarinth::httpcore {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  // Runs what is queued, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void Submit(std::function<void()> task);

 private:
  void Loop();
  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::size_t idle_ = 0;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
};

}  // namespace selvarinth::httpcore
