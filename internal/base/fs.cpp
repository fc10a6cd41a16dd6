/*
 * Creates directory trees by recursing up to the nearest existing ancestor and then making each
 * level on the way back down.
 */
#include "internal/base/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace selvarinth {

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error MkdirAll(const std::string& path) {
  struct stat st {};
  // An existing path ends the recursion: a directory succeeds, and anything else is reported as
  // ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir {}: {}", path, std::strerror(ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent)) return err;
  }
  // EEXIST is tolerated in case another process creates the directory first; the stat below then
  // rejects the case where what exists is not a directory.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Errorf("mkdir {}: {}", path, std::strerror(errno));
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir {}: {}", path, std::strerror(ENOTDIR));
  }
  return Error();
}

}  // namespace selvarinth
