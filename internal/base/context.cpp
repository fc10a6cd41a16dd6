/*
 * Implements Context as a shared CancelState plus an immutable linked list of values. The
 * CancelState holds the cancel flag, a condition variable, the registered callbacks and a fixed
 * deadline. WithDeadline, WithCancel and WithTimeout each build a fresh state that registers a
 * callback on its parent, so a parent's Cancel cascades down through those callbacks while a
 * child's cancel leaves the parent alone. Waiters block on the condition variable but also wake at
 * the deadline, because reaching a deadline neither sets the flag nor runs callbacks. WithValue
 * shares the parent's state and only prepends a value node.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace selvarinth {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;                       // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu
  std::uint64_t next_id = 1;                   // guarded by mu
  std::optional<Clock::time_point> deadline;   // fixed at construction
  // Set once while the state is built; unregisters from the parent when the
  // last copy of this context goes away.
  CancelCallback parent_registration;
};

// A singly linked node: children prepend new nodes and never modify shared ones, so a search that
// starts at the newest node finds the latest value for a key.
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

namespace {

// The flag turns a second call into a no-op, so each callback runs at most once. Callbacks are
// swapped out under the lock and run after it is released, so a callback can call OnCancel, Reset
// or Cancel on this same state without deadlocking.
void Cancel(const std::shared_ptr<CancelState>& s) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->canceled) return;
    s->canceled = true;
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace
}  // namespace detail

CancelCallback& CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    // An id of zero marks an empty handle, which is why OnCancel hands out ids starting at 1.
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelCallback::Reset() {
  if (id_ == 0) return;
  // The weak pointer lets a handle outlive its context; once the state is gone there is nothing
  // left to unregister.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

bool Context::Done() const { return Err().ok() == false; }

Error Context::Err() const {
  if (!state_) return Error();
  {
    std::lock_guard lock(state_->mu);
    if (state_->canceled) return ErrCanceled;
  }
  // The deadline is fixed at construction, so it is read without taking the lock.
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    if (d > Clock::duration::zero()) std::this_thread::sleep_for(d);
    return false;
  }
  auto until = Clock::now() + d;
  // The wait stops at whichever comes first, the timeout or the deadline, because a deadline never
  // notifies the condition variable; Done then reports either cause.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    // The background context can never be cancelled, so Wait blocks forever on a predicate that is
    // always false.
    cv.wait(lock, [] { return false; });
  }
  // Waits in 24-hour slices until WaitFor reports done.
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CancelCallback();
  std::unique_lock lock(state_->mu);
  // On an already cancelled context, fn runs inline after the lock is released, and the returned
  // empty handle has nothing to unregister.
  if (state_->canceled) {
    lock.unlock();
    fn();
    return CancelCallback();
  }
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return CancelCallback(state_, id);
}

const void* Context::FindValue(const void* key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->next.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<detail::CancelState>();
  auto parent_deadline = parent.Deadline();
  // The child keeps the earlier of the two deadlines: a parent due in 20ms and a requested 1h give
  // the child the 20ms point.
  state->deadline = parent_deadline && *parent_deadline < deadline ? *parent_deadline : deadline;
  if (parent.state_) {
    std::weak_ptr<detail::CancelState> weak = state;
    // The callback holds only a weak pointer, so the parent's callback list does not keep the
    // child alive. The registration is stored in the child's state and goes away when that state
    // is destroyed.
    state->parent_registration = parent.OnCancel([weak] {
      if (auto s = weak.lock()) detail::Cancel(s);
    });
  }
  Context child;
  child.state_ = state;
  child.values_ = parent.values_;
  // The returned cancel function holds the state strongly, so it stays callable after every copy
  // of the child is gone.
  return {child, [state] { detail::Cancel(state); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [child, cancel] = WithDeadline(parent, Clock::time_point::max());
  // Passing the maximum time point would report that point as a deadline. Clearing it keeps
  // Deadline empty when the parent has none, while a parent's deadline is still inherited.
  if (!parent.Deadline()) child.state_->deadline.reset();
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  Context child = parent;
  // The child shares the parent's cancellation state and prepends one node, leaving the parent's
  // list unchanged.
  child.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{key, std::move(value), parent.values_});
  return child;
}

}  // namespace selvarinth
