#include "internal/storage/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace selvarinth::storage {
namespace {

Error ErrnoError(const char* what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { (void)Close(); }

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return Error::New("read: stream closed");
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return ErrnoError("read", errno);
    }
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    // The descriptor is gone even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", errno);
    return {};
  }

  int fd() const override { return fd_; }

 private:
  int fd_;
};

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return Error::New("read: stream closed");
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

ReaderPtr FileReader(int fd) { return std::make_unique<FdReader>(fd); }

Result<ReaderPtr> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  return FileReader(fd);
}

ReaderPtr StringReader(std::string data) { return std::make_unique<MemoryReader>(std::move(data)); }

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto got = r.Read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

}  // namespace selvarinth::storage
