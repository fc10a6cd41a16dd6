// Small text helpers shared by many packages: durations in the
// "1h30m"/"90s" notation used by the settings and logs, and %q-style
// quoting used in error messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace selvarinth {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign, then one or more decimal numbers each with an
// optional fraction and a unit among ns, us, µs, ms, s, m, h ("1.5h",
// "-5m", "1h30m"); "0" needs no unit. Nothing on malformed text or overflow.
std::optional<Duration> ParseDuration(std::string_view text);
// The shortest text ParseDuration reads back: "1h30m0s", "1.5s", "0s".
std::string FormatDuration(Duration d);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8 ("a\"b" -> "\"a\\\"b\"").
std::string Quote(std::string_view text);

}  // namespace selvarinth
