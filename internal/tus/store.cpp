/*
 * Keeps each upload as two files in one resolved directory: a data file named by a random
 * 32-hex-character id, and a JSON ".info" sidecar. The sidecar holds size, offset, flags,
 * base64-encoded metadata, the part ids and the owner. Create reserves an id by exclusively
 * creating the empty data file and then writes the sidecar. Save rewrites the sidecar through a
 * temporary file and a rename. Load reads the sidecar back and checks that the id inside matches
 * the one asked for. EncodeInfo and DecodeInfo define the sidecar format and its strict checks.
 */
#include "internal/tus/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/base/fs.h"
#include "internal/json/writer.h"

namespace selvarinth::tus {

// Returned when the sidecar is absent, so callers can tell a missing upload from an I/O error.
const Error ErrUploadNotFound = Error::New("tus: upload not found");

namespace {

// 16 random bytes give 32 hex characters, the exact length ValidID accepts.
constexpr std::size_t kIDBytes = 16;

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// getrandom may return fewer bytes than asked or be interrupted, so the loop retries until all
// bytes arrive. Each byte becomes two lowercase hex digits, high nibble first; for example 0xA7
// becomes "a7".
std::string RandomHex(std::size_t bytes) {
  unsigned char buf[32];
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no secure random source: nothing sane to fall back to
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

// Loops because write may write only part of the data, and retries on EINTR. The error carries no
// path; callers add it.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

// Writes `content` to a temporary file beside `path` and renames it over.
Error WriteAtomic(const std::string& path, std::string_view content) {
  // The random suffix and O_EXCL give each writer its own temporary file. The rename then replaces
  // the target in one step, so a reader sees either the old content or the new, never a partial
  // file. On any failure the temporary file is unlinked.
  std::string tmp = path + ".tmp-" + RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("create", tmp, errno);
  Error err = WriteAll(fd, content);
  if (err) err = Errorf("write {}: {}", tmp, err.message());
  if (::close(fd) != 0 && !err && errno != EINTR) err = ErrnoError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

// ENOENT and ENOTDIR both map to ErrUploadNotFound, so a missing sidecar is reported as a missing
// upload rather than a generic open error.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ErrUploadNotFound;
    return ErrnoError("open", path, errno);
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// Only exactly 32 lowercase hex characters pass. That rejects upper case, '/' and '.', so a valid
// id can never make DataPath leave the directory.
bool FileStore::ValidID(std::string_view id) {
  if (id.size() != kIDBytes * 2) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The directory is created if needed and then resolved with realpath. Every data and sidecar path
// is therefore absolute and canonical.
Result<FileStore> FileStore::Open(std::string_view dir) {
  if (dir.empty()) return Error::New("tus: empty upload directory");
  std::string path(dir);
  if (Error err = MkdirAll(path)) return err;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return ErrnoError("resolve", path, errno);
  return FileStore(resolved);
}

std::string FileStore::DataPath(std::string_view id) const { return dir_ + "/" + std::string(id); }
std::string FileStore::InfoPath(std::string_view id) const { return DataPath(id) + ".info"; }

// A fresh id is drawn while the exclusive create hits EEXIST, giving up after attempt 10. If the
// sidecar cannot be written, the empty data file is removed, so no data file stays without a
// sidecar.
Result<Upload> FileStore::Create(Upload upload) const {
  for (int attempt = 0;; ++attempt) {
    upload.id = RandomHex(kIDBytes);
    std::string path = DataPath(upload.id);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt == 10) return ErrnoError("create", path, errno);
  }
  if (Error err = Save(upload)) {
    ::unlink(DataPath(upload.id).c_str());
    return err;
  }
  return upload;
}

Result<Upload> FileStore::Load(std::string_view id) const {
  auto text = ReadFile(InfoPath(id));
  if (!text.ok()) return text.error();
  auto upload = DecodeInfo(*text);
  if (!upload.ok()) return Errorf("read {}: {}", InfoPath(id), upload.error().message());
  // A sidecar that parses but names another upload is refused rather than returned under the wrong
  // id.
  if (upload->id != id) return Errorf("read {}: names upload {}", InfoPath(id), upload->id);
  return upload;
}

Error FileStore::Save(const Upload& upload) const {
  return WriteAtomic(InfoPath(upload.id), EncodeInfo(upload, DataPath(upload.id)));
}

// Both files are always attempted. Files that are already gone are not errors. Only the first
// other failure is reported.
Error FileStore::Remove(std::string_view id) const {
  Error first;
  for (const std::string& path : {DataPath(id), InfoPath(id)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first) first = ErrnoError("remove", path, errno);
  }
  return first;
}

// An unknown length is written as a null size with size_is_deferred true. Metadata values are
// base64-encoded so arbitrary bytes survive the JSON. The output ends with a newline.
std::string EncodeInfo(const Upload& u, std::string_view data_path) {
  json::Writer w(false);
  w.BeginObject().Member("id", u.id).Key("size");
  if (u.size) w.Int(*u.size);
  else w.Null();
  w.Member("size_is_deferred", !u.size.has_value()).Member("offset", u.offset);
  w.Key("metadata").BeginObject();
  for (const auto& [key, value] : u.metadata) w.Member(key, Base64Encode(value));
  w.EndObject();
  w.Member("is_partial", u.partial).Member("is_final", u.final);
  w.Key("partial_uploads").BeginArray();
  for (const auto& id : u.partials) w.String(id);
  w.EndArray();
  w.Member("owner", u.owner);
  w.Key("storage").BeginObject().Member("type", "filestore").Member("path", data_path).EndObject();
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

// id, owner, both flags and offset are required. A missing or null size means the length is
// deferred. A size below the offset is refused. metadata and partial_uploads are optional, but
// every entry they hold must decode, and part ids must pass ValidID. size_is_deferred and storage
// are not read back.
Result<Upload> DecodeInfo(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return Errorf("malformed upload info: {}", ec.message());
  const auto* obj = doc.if_object();
  if (obj == nullptr) return Error::New("malformed upload info: not an object");
  Upload u;
  auto str = [&](std::string_view name, std::string& out) {
    const auto* v = obj->if_contains(name);
    if (v == nullptr || !v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
  };
  auto boolean = [&](std::string_view name, bool& out) {
    const auto* v = obj->if_contains(name);
    if (v == nullptr || !v->is_bool()) return false;
    out = v->get_bool();
    return true;
  };
  // An unsigned JSON number is accepted only up to INT64_MAX. Negative results are refused, so for
  // example -1 or 2^63 both fail.
  auto int64 = [&](const boost::json::value* v, std::int64_t& out) {
    if (v == nullptr) return false;
    if (v->is_int64()) out = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX)) out = std::int64_t(v->get_uint64());
    else return false;
    return out >= 0;
  };
  if (!str("id", u.id) || !FileStore::ValidID(u.id)) return Error::New("malformed upload info: id");
  if (!str("owner", u.owner)) return Error::New("malformed upload info: owner");
  if (!boolean("is_partial", u.partial) || !boolean("is_final", u.final)) {
    return Error::New("malformed upload info: flags");
  }
  if (!int64(obj->if_contains("offset"), u.offset)) return Error::New("malformed upload info: offset");
  const auto* size = obj->if_contains("size");
  if (size != nullptr && !size->is_null()) {
    std::int64_t n = 0;
    if (!int64(size, n) || n < u.offset) return Error::New("malformed upload info: size");
    u.size = n;
  }
  if (const auto* md = obj->if_contains("metadata"); md != nullptr) {
    if (!md->is_object()) return Error::New("malformed upload info: metadata");
    for (const auto& member : md->get_object()) {
      if (!member.value().is_string()) return Error::New("malformed upload info: metadata");
      auto value = Base64Decode(member.value().get_string());
      if (!value) return Error::New("malformed upload info: metadata");
      u.metadata.emplace(std::string(member.key()), std::move(*value));
    }
  }
  if (const auto* parts = obj->if_contains("partial_uploads"); parts != nullptr) {
    if (!parts->is_array()) return Error::New("malformed upload info: partial_uploads");
    for (const auto& p : parts->get_array()) {
      if (!p.is_string() || !FileStore::ValidID(p.get_string())) {
        return Error::New("malformed upload info: partial_uploads");
      }
      u.partials.emplace_back(p.get_string());
    }
  }
  return u;
}

}  // namespace selvarinth::tus
