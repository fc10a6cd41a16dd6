// The local-directory store behind NewLocal. Objects are plain files below
// the root, named by their keys; `resolve` keeps every key inside the root
// by lexical cleaning alone, so an escaping key is refused before the file
// system is touched.
//
// Put writes a temporary file beside the target ("selvarinth-put-*", hidden
// from List) and renames it over the target, so a concurrent Get sees the
// old object or the new one, never a partial one. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace selvarinth::storage {

// Lexically cleans an absolute path: collapses repeated "/", drops "."
// segments and lets each ".." remove the segment before it ("/" stays "/").
std::string cleanPath(std::string_view path);

// The file of `key` below `root` (absolute and clean): root + "/" + key,
// cleaned, which must be the root itself or lie below it; otherwise
// "storage: key escapes root: %q". Keys holding a NUL byte are refused too.
Result<std::string> resolve(std::string_view root, std::string_view key);

}  // namespace selvarinth::storage
