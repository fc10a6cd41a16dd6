#include "internal/base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace selvarinth {

namespace {

// Random bytes from the kernel, fetched a block at a time per thread: the
// bytes are the kernel's own, only the system call is amortised.
void RandomBytes(std::uint8_t* out, std::size_t n) {
  thread_local std::uint8_t pool[512];
  thread_local std::size_t left = 0;
  while (n > 0) {
    if (left == 0) {
      std::size_t got = 0;
      while (got < sizeof pool) {
        ssize_t r = getrandom(pool + got, sizeof pool - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) std::abort();  // no secure randomness: nothing safe to fall back to
        got += std::size_t(r);
      }
      left = sizeof pool;
    }
    std::size_t take = n < left ? n : left;
    std::uint8_t* src = pool + (sizeof pool - left);
    for (std::size_t i = 0; i < take; ++i) {
      out[i] = src[i];
      src[i] = 0;  // never hand out the same bytes twice
    }
    out += take;
    n -= take;
    left -= take;
  }
}

}  // namespace

std::string NewUUIDv4() {
  std::uint8_t b[16];
  RandomBytes(b, sizeof b);
  b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace selvarinth
