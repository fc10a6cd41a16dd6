/*
 * Encodes and decodes unpadded base64 in the standard or URL-safe alphabet, and writes lowercase
 * hex. Encoding packs each three bytes into a 24-bit value and emits four 6-bit indices; one or
 * two leftover bytes give two or three characters. Decoding looks each character up in a reverse
 * table built at compile time and emits a byte whenever eight bits have gathered.
 */
#include "internal/auth/encoding.h"

#include <array>
#include <cstdint>

namespace selvarinth::auth {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> ReverseTable(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  // -1 marks every byte outside the alphabet, padding and blanks included.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStdRev = ReverseTable(kStd);
constexpr auto kURLRev = ReverseTable(kURL);

}  // namespace

std::string Base64Encode(std::string_view in, Alphabet alphabet) {
  const char* table = alphabet == Alphabet::kStd ? kStd : kURL;
  std::string out;
  // This is the ceiling of 4n/3: two bytes need three characters, since (2*4+2)/3 = 3.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into the indices 25, 38, 61 and 47, giving "Zm9v".
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(table[v >> 18 & 63]);
    out.push_back(table[v >> 12 & 63]);
    out.push_back(table[v >> 6 & 63]);
    out.push_back(table[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out.push_back(table[v >> 18 & 63]);
    out.push_back(table[v >> 12 & 63]);
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(table[v >> 18 & 63]);
    out.push_back(table[v >> 12 & 63]);
    out.push_back(table[v >> 6 & 63]);
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in, Alphabet alphabet, bool strict) {
  const auto& rev = alphabet == Alphabet::kStd ? kStdRev : kURLRev;
  // A lone last character carries only 6 bits, too few for a byte, as in "Zm9vY".
  if (in.size() % 4 == 1) return std::nullopt;  // no byte count ends there
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Only the low 24 bits are kept; at most 13 pending bits ever matter.
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // "Zm9" leaves 2 unused bits from '9' (61, binary 111101), here 01, so strict mode refuses it;
  // "Zm8" ends in 00.
  if (strict && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string HexEncode(std::string_view in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (unsigned char c : in) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace selvarinth::auth
