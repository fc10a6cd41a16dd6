/*
 * Parses and writes tus Upload-Metadata headers: comma-separated pairs of a key and an optional
 * base64 value. ParseMetadata trims each pair, checks the key, decodes the value with the strict
 * Base64Decode and rejects duplicate keys. EncodeMetadata writes a map back and leaves out empty
 * values, so the result parses back to the same map.
 */
#include "internal/tus/metadata.h"

#include <array>

#include "internal/base/text.h"

namespace selvarinth::tus {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its index in the alphabet, or to -1 for bytes outside it, '=' included.
constexpr std::array<signed char, 256> DecodeTable() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Rejects control characters, the blank, bytes from 0x7f up, and the comma.
bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (c <= 0x20 || c >= 0x7f || c == ',') return false;
  }
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of 3 bytes becomes 4 characters of 6 bits each.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                 (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A tail of 1 or 2 bytes is padded with '=': "a" becomes "YQ==" and "Ma" becomes "TWE=".
  if (rest > 0) {
    unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Padding is required, so only lengths divisible by 4 are read; the empty text decodes to the
  // empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may carry '='; anywhere else it decodes to -1 and fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      int d = kDecode[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v = (v << 6) | unsigned(d);
    }
    // "YR==" would give the same byte as "YQ==", but its v & 0xffff is 0x1000, so the check below
    // rejects it.
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
    // Bits below the last whole byte must be zero, so each text has one
    // encoding and is read back exactly as written.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

Result<Metadata> ParseMetadata(std::string_view header) {
  Metadata out;
  // A blank header gives empty metadata.
  if (TrimBlanks(header).empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = header.find(',', start);
    std::string_view pair =
        TrimBlanks(header.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // An empty pair, as in "a YQ==,,b" or from a trailing comma, is an error.
    if (pair.empty()) return Error::New("invalid Upload-Metadata: empty pair");
    std::size_t blank = pair.find(' ');
    std::string_view key = pair.substr(0, blank);
    // A key alone decodes the empty text, giving an empty value.
    std::string_view encoded = blank == std::string_view::npos ? std::string_view() : TrimBlanks(pair.substr(blank + 1));
    if (!ValidKey(key)) return Errorf("invalid Upload-Metadata: bad key {}", Quote(key));
    auto value = Base64Decode(encoded);
    if (!value) return Errorf("invalid Upload-Metadata: value of {} is not base64", Quote(key));
    // A repeated key makes emplace fail, and that is reported as an error rather than overwriting.
    if (!out.emplace(std::string(key), std::move(*value)).second) {
      return Errorf("invalid Upload-Metadata: duplicate key {}", Quote(key));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string EncodeMetadata(const Metadata& metadata) {
  std::string out;
  for (const auto& [key, value] : metadata) {
    if (!out.empty()) out += ',';
    out += key;
    // An empty value is written as the key alone, which ParseMetadata reads back as empty.
    if (!value.empty()) {
      out += ' ';
      out += Base64Encode(value);
    }
  }
  return out;
}

}  // namespace selvarinth::tus
