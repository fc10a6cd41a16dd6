#include "internal/progress/updates.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace selvarinth::progress {

struct Updates::State {
  std::mutex mu;
  std::condition_variable cv;  // an update, room, the close, or a cancel
  std::deque<Update> queue;    // guarded by mu
  std::size_t capacity;
  bool closed = false;         // guarded by mu

  explicit State(std::size_t cap) : capacity(cap) {}

  // Waits on cv for `ready` or the end of `ctx`; true when ready.
  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred ready) {
    auto deadline = ctx.Deadline();
    while (!ready()) {
      if (ctx.Done()) return false;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }
};

namespace {

// Wakes the waiters of `s` when `ctx` is cancelled. Registered before the
// lock is taken: OnCancel runs the callback at once on a cancelled context.
template <typename S>
CancelCallback WakeOnCancel(const Context& ctx, const std::shared_ptr<S>& s) {
  return ctx.OnCancel([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
}

}  // namespace

Updates::Updates(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

Updates::~Updates() {
  if (stop_) stop_();
  if (task_.joinable()) task_.join();
}

void Updates::Attach(std::thread task, std::function<void()> stop) {
  task_ = std::move(task);
  stop_ = std::move(stop);
}

std::optional<Update> Updates::Receive(const Context& ctx) {
  CancelCallback watch = WakeOnCancel(ctx, state_);
  std::unique_lock lock(state_->mu);
  if (!state_->WaitFor(lock, ctx, [&] { return !state_->queue.empty() || state_->closed; })) return std::nullopt;
  if (state_->queue.empty()) return std::nullopt;  // closed and drained
  Update u = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->cv.notify_all();
  return u;
}

bool Updates::Send(const Context& ctx, Update u) {
  CancelCallback watch = WakeOnCancel(ctx, state_);
  std::unique_lock lock(state_->mu);
  if (!state_->WaitFor(lock, ctx, [&] { return state_->queue.size() < state_->capacity || state_->closed; })) {
    return false;
  }
  if (state_->closed) return false;
  state_->queue.push_back(std::move(u));
  state_->cv.notify_all();
  return true;
}

void Updates::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

}  // namespace selvarinth::progress
