// Context carries cancellation, a deadline and request-scoped values across
// API boundaries, the way every long operation of the system is told to
// stop. Copies share one cancellation state; derived contexts are cancelled
// with their parent.
//
// A deadline is observed by whoever waits (Done, Err, WaitFor, and blocking
// clients that poll with the remaining time); OnCancel callbacks fire on an
// explicit cancel, including a parent's. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace selvarinth {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Unregisters an OnCancel callback when destroyed. The callback may already
// be running on another thread at that moment; it must not rely on objects
// the owner of this handle destroys next unless it holds them itself.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(std::weak_ptr<detail::CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  CancelCallback(CancelCallback&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelCallback& operator=(CancelCallback&& o) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  Context() = default;  // the background context: never done, no values

  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded, or success while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nothing when there is none; zero or
  // less when it has passed).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until done or `d` passed; true when done.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `fn` once when the context is cancelled, at once (on this thread)
  // when it already is. Keep the handle for as long as `fn` may run.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  // The value stored under `key` by WithValue, or null. `T` must be the type
  // it was stored with; packages keep their keys private to guarantee that.
  template <typename T>
  const T* Value(const void* key) const {
    return static_cast<const T*>(FindValue(key));
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  const void* FindValue(const void* key) const;

  std::shared_ptr<detail::CancelState> state_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// A child that is cancelled by `cancel` or with its parent. Call `cancel`
// when done with the child to release what it holds.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child carrying `value` under `key`; cancellation is shared with parent.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);

}  // namespace selvarinth
