/*
 * A one-slot hand-over. Hand puts an upload in offered_ and waits until taken_ reaches its own
 * offer number; Loop empties the slot, counts it as taken and runs the callback outside the lock.
 */
#include "internal/tus/completions.h"

namespace selvarinth::tus {

// thread_ is the last member, so consume_, the mutex and the counters exist before Loop starts.
Completions::Completions(std::function<void(const CompletedUpload&)> consume)
    : consume_(std::move(consume)), thread_([this] { Loop(); }) {}

Completions::~Completions() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool Completions::Hand(CompletedUpload upload) {
  std::unique_lock lock(mu_);
  // One offer at a time: wait for the slot to empty.
  cv_.wait(lock, [this] { return stopping_ || !offered_.has_value(); });
  if (stopping_) return false;
  offered_ = std::move(upload);
  std::uint64_t mine = ++offers_;
  cv_.notify_all();
  // Only one offer sits in the slot at a time, so taken_ reaching mine means this offer was taken.
  cv_.wait(lock, [this, mine] { return taken_ >= mine || stopping_; });
  if (taken_ >= mine) return true;
  offered_.reset();  // never taken: withdraw it so the slot is free
  return false;
}

void Completions::Loop() {
  while (true) {
    std::optional<CompletedUpload> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || offered_.has_value(); });
      // Loop stops even with an offer pending; that offer's Hand sees stopping_ and withdraws it.
      if (stopping_) return;
      next = std::move(offered_);
      offered_.reset();
      ++taken_;
    }
    cv_.notify_all();
    // Runs outside the lock, so the next Hand can fill the slot meanwhile but waits until this
    // callback returns.
    if (consume_) consume_(*next);
  }
}

}  // namespace selvarinth::tus
