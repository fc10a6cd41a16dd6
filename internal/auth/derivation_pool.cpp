/*
 * Works as a counting semaphore with a first-come queue. Acquire takes a free slot only when
 * nobody is queued; otherwise it parks a Waiter on that Waiter's own condition variable. Release
 * hands its slot straight to the oldest Waiter instead of freeing it, so newcomers cannot
 * overtake. Run pairs the two around the caller's function.
 */
#include "internal/auth/derivation_pool.h"

#include <thread>

#include "internal/auth/password.h"

namespace selvarinth::auth {

// hardware_concurrency may report 0, hence the floor of one slot.
DerivationPool::DerivationPool(std::size_t slots)
    : slots_(slots > 0 ? slots : std::max(1u, std::thread::hardware_concurrency())), free_(slots_) {}

Error DerivationPool::Acquire(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  auto me = std::make_shared<Waiter>();
  // Registered before the lock is taken: on a context that is already
  // cancelled the callback runs at once, on this thread.
  CancelCallback wake = ctx.OnCancel([this, me] {
    // Taking mu_ makes the notify land either before the waiter's Done check or while it waits,
    // never between the two.
    std::lock_guard lock(mu_);
    me->cv.notify_all();
  });
  std::unique_lock lock(mu_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    return Error();
  }
  auto pos = waiters_.insert(waiters_.end(), me);
  auto deadline = ctx.Deadline();
  // The loop rechecks after spurious and deadline wake-ups.
  while (!me->granted) {
    if (ctx.Done()) {
      waiters_.erase(pos);
      return ctx.Err();
    }
    if (deadline) me->cv.wait_until(lock, *deadline);
    else me->cv.wait(lock);
  }
  return Error();  // Release removed us from the queue and handed over its slot
}

void DerivationPool::Release() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->cv.notify_all();
}

Error DerivationPool::Run(const Context& ctx, const std::function<void()>& fn) {
  if (auto err = Acquire(ctx)) return err;
  struct Slot {
    DerivationPool* pool;
    // The slot is released in a destructor so that it comes back even if fn throws.
    ~Slot() { pool->Release(); }
  } slot{this};
  fn();
  return Error();
}

Result<std::string> DerivationPool::Hash(const Context& ctx, std::string_view password) {
  Result<std::string> out = Error::New("auth: derivation did not run");
  if (auto err = Run(ctx, [&] { out = HashPassword(password); })) return err;
  return out;
}

Result<bool> DerivationPool::Verify(const Context& ctx, std::string_view password, std::string_view hash) {
  Result<bool> out = Error::New("auth: derivation did not run");
  if (auto err = Run(ctx, [&] { out = VerifyPassword(password, hash); })) return err;
  return out;
}

}  // namespace selvarinth::auth
