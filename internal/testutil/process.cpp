/*
 * Starts a child with posix_spawn, with its stdout and stderr on two pipes, each drained by a
 * reader thread into strings that share one mutex. Wait polls waitpid and, once the child is
 * reaped, joins both readers, so output read after a successful Wait is complete. The destructor
 * kills a child that still runs, reaps it and joins the readers.
 */
#include "internal/testutil/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace selvarinth::testutil {

namespace {

// Appends chunks until end of file or a read error. The lock is taken per chunk, so Stdout and
// WaitForLine see partial output at once.
void ReadAll(int fd, std::mutex& mu, std::string& into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu);
    into.append(buf, std::size_t(n));
  }
  ::close(fd);
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, the write ends become fds 1 and 2 and the read ends are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // The child must not inherit blocked signals from a test's threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // argv[0] is the path itself, followed by args.
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // On failure pid_ is -1 and status_ becomes 127 below, so Wait returns 127 at once and Signal
  // does nothing.
  if (posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The readers start even when spawning failed; with no writer left, they get end of file at
  // once.
  out_reader_ = std::thread([this, fd = out[0]] { ReadAll(fd, mu_, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { ReadAll(fd, mu_, err_); });
  if (pid_ < 0) status_ = 127;
}

Process::~Process() {
  // Only a child not yet reaped is killed; Wait then reaps it and joins the readers.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

std::optional<std::string> Process::WaitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      // Only lines ended by a newline count. Each poll rescans all output from the start, so a
      // line matched before matches again.
      std::size_t start = 0;
      while (true) {
        auto end = out_.find('\n', start);
        if (end == std::string::npos) break;
        std::string line = out_.substr(start, end - start);
        if (line.find(needle) != std::string::npos) return line;
        start = end + 1;
      }
    }
    // Polls every 20 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code, and a signal gives the negated number, e.g. SIGKILL gives
      // -9.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
      // The child is gone: its output ends once the readers drain the pipes.
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return status_;
    }
    // Still running: nothing is returned, and a later call may wait again.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::map<std::string, std::string> BaseEnv(std::map<std::string, std::string> extra) {
  for (const char* name : {"PATH", "HOME", "LANG", "TZ"}) {
    // A key already in extra keeps its value. TZ is copied as well.
    if (const char* v = std::getenv(name); v && !extra.count(name)) extra[name] = v;
  }
  return extra;
}

}  // namespace selvarinth::testutil
