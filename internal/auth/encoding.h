// Base64 forms used by tokens and password hashes. Internal to this
// package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selvarinth::auth {

// Standard or URL-safe alphabet, never padded.
enum class Alphabet { kStd, kURL };

std::string Base64Encode(std::string_view in, Alphabet alphabet);

// Decodes unpadded base64 of `alphabet`. `strict` also refuses encodings
// whose unused low bits are not zero (so each byte string has exactly one
// text form). Nothing on padding, blanks or foreign characters.
std::optional<std::string> Base64Decode(std::string_view in, Alphabet alphabet, bool strict);

// Lower-case hexadecimal digits of `in`.
std::string HexEncode(std::string_view in);

}  // namespace selvarinth::auth
