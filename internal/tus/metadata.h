// The "Upload-Metadata" header of the tus protocol: comma-separated pairs
// of a key and the standard base64 (padded) of its value, the blank and the
// value left out for an empty value. Keys are non-empty, unique, printable
// ASCII without blanks or commas. Pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace selvarinth::tus {

// Decoded values by key; values are bytes (not necessarily text).
using Metadata = std::map<std::string, std::string, std::less<>>;

// An empty header gives empty metadata. Errors name the offending pair:
// "invalid Upload-Metadata: ...".
Result<Metadata> ParseMetadata(std::string_view header);
// The header form of `metadata`, keys in ascending order.
std::string EncodeMetadata(const Metadata& metadata);

std::string Base64Encode(std::string_view bytes);
// Standard alphabet with "=" padding to a multiple of four; nothing on
// anything else.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace selvarinth::tus
