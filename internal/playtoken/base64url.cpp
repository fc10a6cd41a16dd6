/*
 * Encodes and decodes URL-safe base64 without padding. The encoder turns each 3 input bytes into 4
 * alphabet characters, and 1 or 2 leftover bytes into a 2- or 3-character tail. The decoder maps
 * characters back through a 256-entry reverse table built at compile time from the same alphabet,
 * so the two directions cannot disagree.
 */
#include "internal/playtoken/base64url.h"

#include <array>
#include <cstdint>

namespace selvarinth::playtoken {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the alphabet maps to -1, which the decoder treats as a refusal; this covers
// '=', '+', '/', blanks and newlines.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

}  // namespace

std::size_t EncodeBase64URL(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t n = in.size(), o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
  }
  return o;
}

void AppendBase64URL(std::string& out, std::string_view in) {
  std::size_t start = out.size();
  // Exact output length: 4 input bytes give (16 + 2) / 3 = 6 characters (4 for the full group plus
  // 2 for the tail), and 5 bytes give 7. The string is trimmed again to the count actually
  // written.
  out.resize(start + (in.size() * 4 + 2) / 3);
  std::size_t written = EncodeBase64URL(in, out.data() + start);
  out.resize(start + written);
}

std::optional<std::string> DecodeBase64URL(std::string_view in) {
  // A single leftover character carries only 6 bits, which cannot form a byte. Lengths 4k+1 can
  // never be an encoding; "Z" is an example.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    std::int8_t v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Only the low 14 bits of acc are ever read, so bits shifted out at the top have already been
    // emitted as bytes.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits (2 or 4) belong to no byte and must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace selvarinth::playtoken
