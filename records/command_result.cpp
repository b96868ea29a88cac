/*
 * Formats UTC time points as RFC 3339 text, taking the current time from a clock that the caller
 * can replace.
 */
#include "records/command_result.h"

#include <fmt/format.h>

namespace quorle {

UtcClock system_utc_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  // floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch gives 1969-12-31T23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const long long frac = hms.subseconds().count();
  // Picks the shortest of three widths that loses nothing: 1500000 ns gives ".001500", 500000000
  // ns gives ".500", and 0 adds nothing.
  if (frac % 1000000 == 0) {
    if (frac != 0) out += fmt::format(".{:03}", frac / 1000000);
  } else if (frac % 1000 == 0) {
    out += fmt::format(".{:06}", frac / 1000);
  } else {
    out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now(const UtcClock& clock) { return rfc3339_utc(clock()); }

}  // namespace quorle
