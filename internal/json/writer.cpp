/*
 * Builds JSON text by appending to one string. BeforeValue decides where commas go from a stack
 * with one flag per open container. AppendString escapes string contents and passes valid UTF-8
 * through unchanged.
 */
#include "internal/json/writer.h"

#include <fmt/format.h>

#include <cmath>

namespace selvarinth::json {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 15];
  out += kHex[(cp >> 8) & 15];
  out += kHex[(cp >> 4) & 15];
  out += kHex[cp & 15];
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone fixes the length. C0, C1 and F5 to FF are never valid, and neither is a
  // lone continuation byte.
  std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  // E0 followed by less than A0 would be an overlong form. ED followed by A0 or more encodes a
  // surrogate between U+D800 and U+DFFF.
  if (len == 3 && ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))) return 0;
  // F0 followed by less than 90 is overlong, and F4 followed by 90 or more lies beyond U+10FFFF.
  if (len == 4 && ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))) return 0;
  return len;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  // Runs of bytes that need no escaping are copied in one append when the next escape is met, or
  // at the end.
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = Utf8Len(s, i);
      // Only the one bad byte is replaced, and the scan goes on at the next byte. So ED A0 80
      // turns into three U+FFFD, because each of its bytes fails on its own.
      if (len == 0) {
        out.append(s.substr(start, i - start));
        out += "\\ufffd";
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript; escape them.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.substr(start, i - start));
        AppendU(out, 0x2028u | (static_cast<unsigned char>(s[i + 2]) & 1u));
        start = i += 3;
        continue;
      }
      i += len;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: AppendU(out, c);
    }
    start = ++i;
  }
  out.append(s.substr(start));
  out += '"';
}

// A value right after a key takes no comma. Otherwise a comma goes before every item in the open
// container except the first, and a value at top level never gets one.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  has_items_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name, escape_html_);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view v) {
  BeforeValue();
  AppendString(out_, v, escape_html_);
  return *this;
}

Writer& Writer::Int(std::int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::Uint(std::uint64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    // fmt's default format for a double is the shortest text that reads back as the same value,
    // for example 0.5.
    fmt::format_to(std::back_inserter(out_), "{}", v);
  }
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace selvarinth::json
