// File-system helpers shared by the stores.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace selvarinth {

// Creates `path` and any missing parents with mode 0755; an existing
// directory is fine. Errors read "mkdir <path>: <reason>".
Error MkdirAll(const std::string& path);

// The directory part of `path`: "a/b" -> "a", "/a" -> "/", "a" -> ".".
std::string DirName(const std::string& path);

}  // namespace selvarinth
