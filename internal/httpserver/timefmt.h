#pragma once

#include <string>

#include "internal/db/value.h"

namespace selvarinth::httpserver {

// RFC 3339 in the server's local time zone ("Z" for UTC), with the fraction
// of a second (up to microseconds, trailing zeros dropped) when non-zero:
// "2026-12-16T13:05:07.25+01:00".
std::string formatTime(db::Time t);

}  // namespace selvarinth::httpserver
