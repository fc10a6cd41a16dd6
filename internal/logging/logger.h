// The structured logger every program writes its records with: one record
// per line, JSON ({"time","level","msg",attributes...}) or key=value text.
// A Logger is a cheap handle; copies share one destination. Thread-safe:
// each record is formatted first and handed to the destination in one
// write, so lines of concurrent threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace selvarinth::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key/value pair attached to a record.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v ? v : "")) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const selvarinth::Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string_view k, T v) : key(k) {
    if constexpr (std::is_signed_v<T>) value = std::int64_t(v);
    else value = std::uint64_t(v);
  }
  template <typename Rep, typename Period>
  Attr(std::string_view k, std::chrono::duration<Rep, Period> d)
      : key(k), value(FormatDuration(std::chrono::duration_cast<Duration>(d))) {}

  std::string_view key;
  Value value;
};

// Receives each finished line (including its line feed) in one call.
using Destination = std::function<void(std::string_view line)>;

class Logger {
 public:
  Logger() = default;  // discards every record

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const;

  struct Sink;

 private:
  friend Result<Logger> New(std::string_view, std::string_view, Destination);
  std::shared_ptr<const Sink> sink_;
};

// Builds a logger for `level` (debug|info|warn|error) and `format` (json,
// text, or empty for json) writing to `destination`, standard output when
// none is given. Fails with "invalid log level %q" or "invalid log format %q".
Result<Logger> New(std::string_view level, std::string_view format, Destination destination = nullptr);

}  // namespace selvarinth::logging
