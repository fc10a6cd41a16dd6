#include "internal/storage/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/storage/storage.h"

namespace selvarinth::storage {
namespace {

constexpr std::string_view kTempPrefix = "selvarinth-put-";
constexpr std::size_t kCopyBuffer = 1 << 20;
constexpr std::size_t kKernelCopyChunk = 8 << 20;  // between cancellation checks

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Error WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Copies src to the end into fd. A source backed by a file is copied by the
// kernel (no trip through user space); anything else through one buffer.
Error CopyInto(const Context& ctx, Reader& src, int fd) {
  if (int in = src.fd(); in >= 0) {
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      ssize_t n = ::copy_file_range(in, nullptr, fd, nullptr, kKernelCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // Not two regular files, or not supported here: the bytes copied so
      // far moved both offsets, so the plain loop carries on from there.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
      return Error::New(std::strerror(errno));
    }
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto got = src.Read(buf.get(), kCopyBuffer);
    if (!got.ok()) return got.error();
    if (*got == 0) return {};
    if (Error err = WriteAll(fd, buf.get(), *got)) return err;
  }
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }

class Local final : public Backend {
 public:
  explicit Local(std::string root) : root_(std::move(root)) {}

  Error Delete(const Context&, std::string_view key) override {
    auto path = resolve(root_, key);
    if (!path.ok()) return path.error();
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      if (IsMissing(errno)) return ErrNotFound;
      return Wrap("storage: delete", ErrnoError("stat", *path, errno));
    }
    if (!S_ISREG(st.st_mode)) return ErrNotFound;
    if (::unlink(path->c_str()) != 0) {
      if (IsMissing(errno)) return ErrNotFound;
      return Wrap("storage: delete", ErrnoError("remove", *path, errno));
    }
    return {};
  }

  Result<ReaderPtr> Get(const Context&, std::string_view key) override {
    auto path = resolve(root_, key);
    if (!path.ok()) return path.error();
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (IsMissing(errno)) return ErrNotFound;
      return Wrap("storage: open", ErrnoError("open", *path, errno));
    }
    ReaderPtr reader = FileReader(fd);
    // A directory is no object (the empty key names the root itself).
    struct stat st;
    if (::fstat(fd, &st) != 0) return Wrap("storage: open", ErrnoError("stat", *path, errno));
    if (!S_ISREG(st.st_mode)) return ErrNotFound;
    return reader;
  }

  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) override {
    auto slash = prefix.rfind('/');
    std::string_view dir_key = slash == std::string_view::npos ? std::string_view() : prefix.substr(0, slash);
    auto dir = resolve(root_, dir_key);
    if (!dir.ok()) return dir.error();
    std::string rel = *dir == root_ ? std::string() : dir->substr(root_.size() + (root_ == "/" ? 0 : 1)) + "/";
    std::vector<std::string> keys;
    if (Error err = Walk(ctx, *dir, rel, prefix, keys)) return Wrap("storage: list", err);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  Result<std::string> PresignGet(const Context&, std::string_view, Duration) override {
    return Error::New("storage: presign: the local backend has no URLs");
  }

  Error Put(const Context& ctx, std::string_view key, Reader& src, std::int64_t, std::string_view) override {
    auto path = resolve(root_, key);
    if (!path.ok()) return path.error();
    // The root is no object; writing there would touch its parent folder.
    if (*path == root_) return Errorf("storage: create: key {} names the root", Quote(key));
    std::string dir = DirName(*path);
    if (Error err = MkdirAll(dir)) return Wrap("storage: mkdir", err);

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
      tmp = dir + "/" + std::string(kTempPrefix) + RandomSuffix();
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && (errno != EEXIST || attempt == 10)) return Wrap("storage: create", ErrnoError("open", tmp, errno));
    }
    Error err = CopyInto(ctx, src, fd);
    if (err) err = Wrap("storage: write", err);
    if (::close(fd) != 0 && !err && errno != EINTR) err = Wrap("storage: write", ErrnoError("close", tmp, errno));
    if (!err && ::rename(tmp.c_str(), path->c_str()) != 0) err = Wrap("storage: rename", ErrnoError("rename", *path, errno));
    if (err) ::unlink(tmp.c_str());
    return err;
  }

  Result<ObjectInfo> Stat(const Context&, std::string_view key) override {
    auto path = resolve(root_, key);
    if (!path.ok()) return path.error();
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      if (IsMissing(errno)) return ErrNotFound;
      return Wrap("storage: stat", ErrnoError("stat", *path, errno));
    }
    if (!S_ISREG(st.st_mode)) return ErrNotFound;
    ObjectInfo info;
    info.Key = std::string(key);
    info.Size = st.st_size;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    info.LastModified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    // Changes whenever the file is replaced or rewritten.
    info.ETag = fmt::format("{:x}-{:x}-{:x}", static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(std::chrono::nanoseconds(since_epoch).count()),
                            static_cast<std::uint64_t>(st.st_size));
    return info;
  }

 private:
  // Adds the regular files below dir whose keys (rel + name ...) begin with
  // prefix. Symbolic links are not followed; temporary files are skipped.
  Error Walk(const Context& ctx, const std::string& dir, const std::string& rel, std::string_view prefix,
             std::vector<std::string>& keys) {
    if (ctx.Done()) return ctx.Err();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
      if (IsMissing(errno)) return {};
      return ErrnoError("open", dir, errno);
    }
    while (dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string key = rel + std::string(name);
      // Prune subtrees that cannot hold a matching key.
      std::size_t common = std::min(key.size(), prefix.size());
      if (key.compare(0, common, prefix.substr(0, common)) != 0) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (Error err = Walk(ctx, dir + "/" + std::string(name), key + "/", prefix, keys)) return err;
      } else if (type == DT_REG && !name.starts_with(kTempPrefix) && key.size() >= prefix.size()) {
        keys.push_back(std::move(key));
      }
    }
    return {};
  }

  const std::string root_;  // absolute and clean
};

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

Result<std::string> resolve(std::string_view root, std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return Errorf("storage: invalid key: {}", Quote(key));
  std::string joined;
  joined.reserve(root.size() + 1 + key.size());
  joined.append(root).push_back('/');
  joined.append(key);
  std::string path = cleanPath(joined);
  if (root == "/" || path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')) {
    return path;
  }
  return Errorf("storage: key escapes root: {}", Quote(key));
}

Result<BackendPtr> NewLocal(std::string_view root) {
  std::string abs;
  if (root.starts_with('/')) {
    abs = root;
  } else {
    std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
    if (!cwd) return Wrap("storage: resolve root", Errorf("getwd: {}", std::strerror(errno)));
    abs = std::string(cwd.get()) + "/" + std::string(root);
  }
  abs = cleanPath(abs);
  if (Error err = MkdirAll(abs)) return Wrap("storage: create root", err);
  return BackendPtr(std::make_unique<Local>(std::move(abs)));
}

}  // namespace selvarinth::storage
