// RFC 3339 UTC time text as the system writes it everywhere (log lines,
// `timestamp`, `printed_at`): "+00:00" rather than "Z", and a fraction only when
// it is not zero: 3 digits for whole milliseconds, 6 for whole microseconds,
// 9 otherwise.
#pragma once

#include <chrono>
#include <string>

namespace mirevale {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string format_rfc3339_utc(SystemTime t);
std::string now_rfc3339_utc();

}  // namespace mirevale
