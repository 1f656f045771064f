// RFC 3339 UTC time text as the system writes it everywhere (log lines,
// `timestamp`, `printed_at`): "+00:00" rather than "Z", and a fraction only when
// it is not zero: 3 digits for whole milliseconds, 6 for whole microseconds,
// 9 otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mirevale {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string format_rfc3339_utc(SystemTime t);
std::string now_rfc3339_utc();

// The wall clock in whole Unix seconds, as the job journal records it.
std::int64_t unix_seconds_now();

// Tests only: unix_seconds_now() reads this many seconds ahead of the system
// clock (behind when negative), for a clock that is set wrong.
void set_clock_offset_for_testing(std::int64_t seconds);

}  // namespace mirevale
