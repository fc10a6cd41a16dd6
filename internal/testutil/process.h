// Runs a built program as a child process for black-box tests: its
// environment is given whole, its standard output and error are captured
// as they arrive, and the test can wait for a line, signal it, and read
// its exit status.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace selvarinth::testutil {

class Process {
 public:
  // Starts `path` with `args` and exactly the environment `env`.
  Process(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until a line of standard output contains `needle`; returns it.
  std::optional<std::string> WaitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The exit status, or nothing when the child is still running after
  // `timeout`; -signal when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
};

// The variables of this process's own environment that the child needs
// to run at all (PATH, HOME, LANG), plus `extra`.
std::map<std::string, std::string> BaseEnv(std::map<std::string, std::string> extra = {});

}  // namespace selvarinth::testutil
