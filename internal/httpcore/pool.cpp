/*
 * Runs submitted tasks on worker threads that start lazily up to max_threads_ and then wait on one
 * condition variable for more work; Submit, Loop and the destructor share the queue, idle count
 * and stop flag under mu_. A limit of zero is raised to one.
 */
#include "internal/httpcore/pool.h"

namespace selvarinth::httpcore {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  // A new thread starts only when fewer workers are idle than tasks are queued and the limit is
  // not reached; otherwise one waiting worker is woken.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { Loop(); });
}

void BlockingPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      // Stopping ends a worker only once the queue is empty, so tasks queued before destruction
      // still run.
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs without the lock so Submit and other workers can proceed meanwhile.
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
}

}  // namespace selvarinth::httpcore
