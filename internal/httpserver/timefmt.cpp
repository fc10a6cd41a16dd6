#include "internal/httpserver/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace selvarinth::httpserver {

// Splits the time into whole seconds and microseconds, formats the seconds in the local zone, then
// appends the fraction and the zone offset.
std::string formatTime(db::Time t) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = micros / 1000000;
  std::int64_t frac = micros % 1000000;
  // Division truncates toward zero, so a negative time borrows one second. For example, micros
  // -1500000 gives secs -1 and frac -500000, which become secs -2 and frac 500000, printed as
  // ".5".
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:06d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of -16200 s prints "-04:30"; 3600 prints "+01:00".
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace selvarinth::httpserver
