#include "internal/signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace selvarinth::signals {

ProcessContext::ProcessContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
  watcher_ = std::thread([this, set] {
    // Polls so the destructor can end the watch without sending a signal.
    timespec tick{0, 200 * 1000 * 1000};
    while (!stop_) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig <= 0) continue;
      int expected = 0;
      if (received_.compare_exchange_strong(expected, sig)) cancel_();
    }
  });
}

ProcessContext::~ProcessContext() {
  stop_ = true;
  watcher_.join();
}

}  // namespace selvarinth::signals
