// A small streaming JSON writer: members come out exactly in the order they
// are written, strings are escaped the way the HTTP API promises (with
// "<", ">" and "&" as \u003c, \u003e, \u0026 unless disabled), and invalid
// UTF-8 becomes U+FFFD. Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace selvarinth::json {

// Appends `s` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

class Writer {
 public:
  explicit Writer(bool escape_html = true) : escape_html_(escape_html) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view v);
  Writer& Int(std::int64_t v);
  Writer& Uint(std::uint64_t v);
  Writer& Double(double v);  // shortest round-trip form; NaN/Inf as null
  Writer& Bool(bool v);
  Writer& Null();
  // A value already encoded as JSON (for example a stored JSONB document).
  Writer& Raw(std::string_view json);

  // Key(name) followed by the value, for the common member case.
  Writer& Member(std::string_view name, std::string_view v) { return Key(name).String(v); }
  Writer& Member(std::string_view name, const char* v) { return Key(name).String(v); }
  Writer& Member(std::string_view name, std::int64_t v) { return Key(name).Int(v); }
  Writer& Member(std::string_view name, int v) { return Key(name).Int(v); }
  Writer& Member(std::string_view name, bool v) { return Key(name).Bool(v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> has_items_;  // one entry per open object or array
  bool after_key_ = false;
  bool escape_html_;
};

}  // namespace selvarinth::json
