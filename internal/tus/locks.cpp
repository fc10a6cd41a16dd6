/*
 * Keeps a slot per upload id only while someone holds or waits for it. Acquire waits on the slot's
 * condition variable with a deadline, and Release hands the lock to one waiter or removes the
 * slot.
 */
#include "internal/tus/locks.h"

namespace selvarinth::tus {

std::optional<UploadLocks::Guard> UploadLocks::Acquire(std::string_view id, std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) it = slots_.emplace(std::string(id), std::make_unique<Slot>()).first;
  Slot& slot = *it->second;
  ++slot.users;
  // The predicate is checked first, so a free lock is taken even with a zero wait.
  if (!slot.cv.wait_for(lock, wait, [&slot] { return !slot.held; })) {
    if (--slot.users == 0) slots_.erase(it);
    return std::nullopt;
  }
  slot.held = true;
  return Guard(this, std::string(id));
}

void UploadLocks::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  Slot& slot = *it->second;
  slot.held = false;
  // users also counts waiters, so the slot stays while anyone waits for it.
  if (--slot.users == 0) {
    slots_.erase(it);
  } else {
    slot.cv.notify_one();
  }
}

}  // namespace selvarinth::tus
