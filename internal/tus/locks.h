// One lock per upload id inside this process, so two requests never work
// on the same upload at once (a PATCH racing a DELETE or another PATCH).
// No lock reaches other processes. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace selvarinth::tus {

class UploadLocks {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : locks_(o.locks_), id_(std::move(o.id_)) { o.locks_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (locks_ != nullptr) locks_->Release(id_);
    }

   private:
    friend class UploadLocks;
    Guard(UploadLocks* locks, std::string id) : locks_(locks), id_(std::move(id)) {}
    UploadLocks* locks_;
    std::string id_;
  };

  // Takes the lock of `id`, waiting at most `wait` for its holder;
  // nothing when the holder kept it that long.
  std::optional<Guard> Acquire(std::string_view id, std::chrono::steady_clock::duration wait);

 private:
  struct Slot {
    bool held = false;
    int users = 0;  // holders and waiters; the slot goes when it drops to 0
    std::condition_variable cv;
  };
  void Release(const std::string& id);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Slot>, std::less<>> slots_;  // guarded by mu_
};

}  // namespace selvarinth::tus
