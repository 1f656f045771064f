/*
 * Tests format_rfc3339_utc. The offset is always written as "+00:00". The fraction is left out
 * when it is zero, and otherwise uses the fewest of 3, 6 or 9 digits that hold it exactly, so 100
 * ms gives ".100" and 1 µs gives ".000001". Times before the epoch, leap days, the year 2100 and
 * times past the 32-bit time_t limit get correct calendar dates.
 */
#include <gtest/gtest.h>

#include "support/time.h"

namespace mirevale {
namespace {

TEST(Rfc3339, FractionDigitsFollowTheValue) {
    using namespace std::chrono;
    const SystemTime base{seconds(1'700'000'000)};  // 2023-11-14T22:13:20Z
    struct Case {
        nanoseconds offset;
        const char* expected;
    };
    const Case cases[] = {
        {nanoseconds(0), "2023-11-14T22:13:20+00:00"},
        {milliseconds(123), "2023-11-14T22:13:20.123+00:00"},
        {milliseconds(5), "2023-11-14T22:13:20.005+00:00"},
        {microseconds(123456), "2023-11-14T22:13:20.123456+00:00"},
        {microseconds(1), "2023-11-14T22:13:20.000001+00:00"},
        {nanoseconds(123456789), "2023-11-14T22:13:20.123456789+00:00"},
        {nanoseconds(1), "2023-11-14T22:13:20.000000001+00:00"},
        {milliseconds(100), "2023-11-14T22:13:20.100+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(base + c.offset), c.expected);
    }
    // A default SystemTime is the epoch itself, which has no fraction.
    EXPECT_EQ(format_rfc3339_utc(SystemTime{}), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, CalendarDatesOnEitherSideOfTheEpochAndOfLeapDays) {
    using namespace std::chrono;
    struct Case {
        nanoseconds since_epoch;
        const char* expected;
    };
    const Case cases[] = {
        {nanoseconds(-1), "1969-12-31T23:59:59.999999999+00:00"},
        {seconds(-86'400 * 365), "1969-01-01T00:00:00+00:00"},
        {seconds(951'782'400), "2000-02-29T00:00:00+00:00"},
        {seconds(1'709'251'199), "2024-02-29T23:59:59+00:00"},
        {seconds(1'709'251'200), "2024-03-01T00:00:00+00:00"},
        // Past the 32-bit time_t limit.
        {seconds(2'147'483'648), "2038-01-19T03:14:08+00:00"},
        {seconds(4'107'542'400), "2100-03-01T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(SystemTime{c.since_epoch}), c.expected);
    }
}

}  // namespace
}  // namespace mirevale
