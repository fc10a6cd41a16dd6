/*
 * Formats one log record per line, either as JSON or as key=value text, and hands it to a
 * destination function. New parses the level and format names into a shared, immutable Sink, so
 * copies of a Logger write to the same place. When no destination is given, lines go to standard
 * output under a mutex.
 */
#include "internal/logging/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "internal/json/writer.h"

namespace selvarinth::logging {

struct Logger::Sink {
  Level min_level;
  bool json;
  Destination write;
};

namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // The fallback covers values that are not one of the four named enumerators.
  return "INFO";
}

// RFC 3339 with milliseconds and the local zone offset ("Z" for UTC).
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder is made non-negative so that times before the epoch still print three digits
  // from 000 to 999.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  out += fmt::format(".{:03d}", millis);
  // tm_gmtoff is seconds east of UTC. Example: -18000 prints as "-05:00".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

void AppendJSONValue(json::Writer& w, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) w.String(x);
        else if constexpr (std::is_same_v<T, std::int64_t>) w.Int(x);
        else if constexpr (std::is_same_v<T, std::uint64_t>) w.Uint(x);
        else if constexpr (std::is_same_v<T, double>) w.Double(x);
        else w.Bool(x);
      },
      v);
}

// Text values are quoted when empty or when they hold blanks, quotes, an
// equals sign or anything unprintable, so a line always splits back into
// its pairs.
void AppendTextValue(std::string& out, std::string_view s) {
  bool quote = s.empty();
  for (unsigned char c : s) {
    // The c <= ' ' test catches the space and every control byte; bytes from 0x80 upward are
    // quoted too.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c >= 0x80) quote = true;
  }
  if (!quote) {
    out.append(s);
    return;
  }
  out += Quote(s);
}

std::string TextOf(const Attr::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else return fmt::format("{}", x);
      },
      v);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing log destination
    data.remove_prefix(std::size_t(n));
  }
}

}  // namespace

// A default-constructed Logger has no sink, so it is disabled at every level and Log writes
// nothing.
bool Logger::Enabled(Level level) const { return sink_ && level >= sink_->min_level; }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line;
  if (sink_->json) {
    // HTML escaping is off, so log messages keep "<", ">" and "&" as they are.
    json::Writer w(false);
    w.BeginObject().Member("time", Timestamp()).Member("level", LevelName(level)).Member("msg", msg);
    for (const Attr& a : attrs) {
      w.Key(a.key);
      AppendJSONValue(w, a.value);
    }
    w.EndObject();
    line = w.Take();
  } else {
    // The time and the level never need quoting; the message and every key and value go through
    // AppendTextValue.
    line = "time=" + Timestamp() + " level=" + LevelName(level) + " msg=";
    AppendTextValue(line, msg);
    for (const Attr& a : attrs) {
      line += ' ';
      AppendTextValue(line, a.key);
      line += '=';
      AppendTextValue(line, TextOf(a.value));
    }
  }
  line += '\n';
  sink_->write(line);
}

Result<Logger> New(std::string_view level, std::string_view format, Destination destination) {
  Level min;
  if (level == "debug") min = Level::Debug;
  else if (level == "info") min = Level::Info;
  else if (level == "warn") min = Level::Warn;
  else if (level == "error") min = Level::Error;
  else return Errorf("invalid log level {}", Quote(level));

  bool json;
  // An empty format means JSON, so JSON is the default.
  if (format == "json" || format.empty()) json = true;
  else if (format == "text") json = false;
  else return Errorf("invalid log format {}", Quote(format));

  if (!destination) {
    // One mutex per standard-output logger keeps records whole even when a
    // record is longer than the pipe's atomic write size.
    auto mu = std::make_shared<std::mutex>();
    destination = [mu](std::string_view line) {
      std::lock_guard lock(*mu);
      WriteAll(STDOUT_FILENO, line);
    };
  }
  Logger logger;
  // The sink is const and shared, so copying a Logger copies only the pointer.
  logger.sink_ = std::make_shared<const Logger::Sink>(Logger::Sink{min, json, std::move(destination)});
  return logger;
}

}  // namespace selvarinth::logging
