// storage_bench: times one Put and one Get of a file through a Backend, for
// bench/storage/run.sh, which sets the figures beside cp's.
//
//   storage_bench local ROOT SRC OUT
//   storage_bench s3 ENDPOINT BUCKET ACCESS_KEY SECRET_KEY SRC OUT
//
// Put streams SRC (known size) into the key "bench/object", Get streams it
// back into OUT through a 1 MiB buffer, as a consumer of Get would. The s3
// mode also puts SRC with unknown size (a multipart upload). Prints
// "<step> <seconds>" lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "internal/storage/storage.h"

namespace {

using selvarinth::Context;
using namespace selvarinth::storage;

int Fail(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  return 1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool TimePut(Backend& b, const std::string& src, std::int64_t size, const char* label) {
  auto in = OpenFile(src);
  if (!in.ok()) return Fail(in.error().message()) == 0;
  auto start = std::chrono::steady_clock::now();
  if (auto err = b.Put(Context(), "bench/object", **in, size, "application/octet-stream")) {
    return Fail(err.message()) == 0;
  }
  std::printf("%s %.6f\n", label, Seconds(start));
  return true;
}

bool TimeGet(Backend& b, const std::string& out) {
  auto start = std::chrono::steady_clock::now();
  auto r = b.Get(Context(), "bench/object");
  if (!r.ok()) return Fail(r.error().message()) == 0;
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + out + ": " + std::strerror(errno)) == 0;
  constexpr std::size_t kBuf = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kBuf);
  for (;;) {
    auto n = (*r)->Read(buf.get(), kBuf);
    if (!n.ok()) return Fail(n.error().message()) == 0;
    if (*n == 0) break;
    for (std::size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.get() + off, *n - off);
      if (w < 0) return Fail(std::string("write: ") + std::strerror(errno)) == 0;
      off += static_cast<std::size_t>(w);
    }
  }
  ::close(fd);
  (void)(*r)->Close();
  std::printf("get %.6f\n", Seconds(start));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "local" && argc == 5) {
    auto b = NewLocal(argv[2]);
    if (!b.ok()) return Fail(b.error().message());
    struct stat st;
    if (::stat(argv[3], &st) != 0) return Fail(std::string("stat ") + argv[3]);
    if (!TimePut(**b, argv[3], st.st_size, "put") || !TimeGet(**b, argv[4])) return 1;
    return 0;
  }
  if (mode == "s3" && argc == 8) {
    auto b = NewS3(argv[2], argv[3], argv[4], argv[5], "", false);
    if (!b.ok()) return Fail(b.error().message());
    struct stat st;
    if (::stat(argv[6], &st) != 0) return Fail(std::string("stat ") + argv[6]);
    if (!TimePut(**b, argv[6], st.st_size, "put") || !TimeGet(**b, argv[7])) return 1;
    if (!TimePut(**b, argv[6], -1, "put_unknown_size")) return 1;
    return 0;
  }
  std::fprintf(stderr,
               "usage: storage_bench local ROOT SRC OUT\n"
               "       storage_bench s3 ENDPOINT BUCKET ACCESS_KEY SECRET_KEY SRC OUT\n");
  return 2;
}
