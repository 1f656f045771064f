/*
 * Turns time points into RFC 3339 UTC text and reads the current time as text or Unix seconds.
 * format_rfc3339_utc splits a point into a calendar date, a time of day and a fraction.
 * now_rfc3339_utc and unix_seconds_now both add a process-wide offset in seconds that tests set,
 * so the two agree with each other under a shifted clock.
 */
#include "support/time.h"

#include <atomic>
#include <cstdio>

namespace mirevale {

std::string format_rfc3339_utc(SystemTime t) {
    using namespace std::chrono;
    const auto since_epoch = t.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto nanos = (since_epoch - secs).count();
    // duration_cast truncates toward zero, so half a second before the epoch gives secs 0 and
    // nanos -500000000; this step turns that into -1 and 500000000, formatted as
    // 1969-12-31T23:59:59.500.
    if (nanos < 0) {  // floor towards the past for times before 1970
        secs -= seconds(1);
        nanos += 1'000'000'000;
    }
    // Calendar arithmetic rather than gmtime_r (which Windows lacks) keeps one
    // body for every platform, and it does not depend on the width of time_t.
    const auto day = floor<days>(sys_seconds(secs));
    const year_month_day date{day};
    const hh_mm_ss clock{sys_seconds(secs) - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                          static_cast<int>(clock.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    // The fraction uses the shortest of 3, 6 or 9 digits that is exact: 120 ms gives ".120", 1500
    // µs gives ".001500", and 1500 ns gives ".000001500".
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

namespace {
// Atomic so that a test can set it while other threads read the clock.
std::atomic<std::int64_t> g_clock_offset{0};
}  // namespace

std::string now_rfc3339_utc() {
    return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                              std::chrono::seconds(g_clock_offset.load()));
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           g_clock_offset.load();
}

void set_clock_offset_for_testing(std::int64_t seconds) { g_clock_offset.store(seconds); }

}  // namespace mirevale
