// The hand-over of completed uploads to their one consumer: a thread of its
// own, started at construction and joined at destruction, runs the
// callback for one upload after another. Hand() is unbuffered: it returns
// once that thread has taken the upload, so the request that completed an
// upload waits while the previous one is still being processed.
//
// Thread-safety: Hand may be called from any number of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/tus/metadata.h"

namespace selvarinth::tus {

// What the consumer of a completed upload receives. From then on the data
// file and its sidecar (path + ".info") are the consumer's to remove.
struct CompletedUpload {
  std::string id;
  std::int64_t size = 0;
  Metadata metadata;
  std::string path;   // absolute path of the data file
  std::string owner;  // tenant id of the creator, canonical form
};

class Completions {
 public:
  explicit Completions(std::function<void(const CompletedUpload&)> consume);
  // Stops taking uploads (waiting Hand calls return false), lets the
  // callback that runs finish and joins the thread.
  ~Completions();
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;

  // Blocks until the consumer thread has taken `upload`; false when the
  // hand-over is shutting down and nobody will take it.
  bool Hand(CompletedUpload upload);

 private:
  void Loop();

  std::function<void(const CompletedUpload&)> consume_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<CompletedUpload> offered_;  // guarded by mu_
  std::uint64_t offers_ = 0;               // guarded by mu_; offers made so far
  std::uint64_t taken_ = 0;                // guarded by mu_; offers taken so far
  bool stopping_ = false;                  // guarded by mu_
  std::thread thread_;
};

}  // namespace selvarinth::tus
