// URL-safe base64 without padding (RFC 4648 section 5), as tokens use it.
// Internal to this package. Decoding is strict: no padding, no blanks, and
// the unused low bits of the last character must be zero, so every byte
// string has exactly one encoding and a changed character never decodes to
// the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace selvarinth::playtoken {

// Appends the encoding of `in` to `out`.
void AppendBase64URL(std::string& out, std::string_view in);
// Encodes `in` into `out`, which has room for (4 * in.size() + 2) / 3
// characters; returns that length.
std::size_t EncodeBase64URL(std::string_view in, char* out);
// The bytes `in` encodes, or nothing when it is not a canonical encoding.
std::optional<std::string> DecodeBase64URL(std::string_view in);

}  // namespace selvarinth::playtoken
