// DerivationPool bounds how many password derivations run at once. Each
// argon2id derivation holds 64 MiB for a few hundred milliseconds; with at
// most one per core running, a burst of logins queues instead of
// exhausting memory. Waiters are served in arrival order and give up when
// their Context ends (cancel or deadline), so queued requests keep their
// time-outs.
//
//   auth::DerivationPool kdf;                          // one slot per core
//   auto ok = kdf.Verify(r.ctx, password, stored_hash);
//
// Thread-safe; must outlive every call into it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace selvarinth::auth {

class DerivationPool {
 public:
  // `slots` derivations at once; 0 means one per core.
  explicit DerivationPool(std::size_t slots = 0);
  DerivationPool(const DerivationPool&) = delete;
  DerivationPool& operator=(const DerivationPool&) = delete;

  // Waits for a slot, runs `fn` in it on the calling thread and frees the
  // slot. Returns the Context's error when it ends before a slot is free
  // (`fn` then does not run).
  Error Run(const Context& ctx, const std::function<void()>& fn);

  // HashPassword and VerifyPassword (password.h) inside a slot.
  Result<std::string> Hash(const Context& ctx, std::string_view password);
  Result<bool> Verify(const Context& ctx, std::string_view password, std::string_view hash);

  std::size_t slots() const { return slots_; }

 private:
  struct Waiter {
    bool granted = false;  // guarded by mu_
    std::condition_variable cv;
  };
  Error Acquire(const Context& ctx);
  void Release();

  const std::size_t slots_;
  std::mutex mu_;
  std::size_t free_;                              // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;    // guarded by mu_; oldest first
};

}  // namespace selvarinth::auth
