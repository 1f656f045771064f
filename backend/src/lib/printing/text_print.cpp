/*
 * Builds the raw bytes of a plain-text ESC/POS job and the text of the test ticket; both are pure
 * functions, and the sending happens elsewhere.
 */
#include "printing/text_print.h"

#include <chrono>
#include <cstdio>

#include "printing/escpos.h"

namespace mirevale::printing {

std::vector<std::uint8_t> build_text_job(const std::string& text) {
    std::vector<std::uint8_t> job;
    // Room for the text and the fixed bytes around it; should the commands come to more than 13
    // bytes in all, the vector merely reallocates.
    job.reserve(text.size() + 13);
    job.insert(job.end(), escpos::ESC_INIT.begin(), escpos::ESC_INIT.end());
    job.insert(job.end(), escpos::ESC_ALIGN_LEFT.begin(), escpos::ESC_ALIGN_LEFT.end());
    job.insert(job.end(), escpos::ESC_MODE_NORMAL.begin(), escpos::ESC_MODE_NORMAL.end());
    job.insert(job.end(), text.begin(), text.end());
    job.insert(job.end(), {0x0A, 0x0A, 0x0A});
    job.insert(job.end(), escpos::ESC_CUT_PARTIAL.begin(), escpos::ESC_CUT_PARTIAL.end());
    return job;
}

std::string compose_test_ticket(std::time_t now) {
    // Calendar arithmetic rather than gmtime_r/gmtime_s keeps one body for every platform.
    using namespace std::chrono;
    const sys_seconds t{seconds{static_cast<long long>(now)}};
    // floor, not truncation, so a moment before 1970 still lands on its own day and the time of
    // day stays non-negative; e.g. now = 90061 gives 1970-01-02 and 01:01:01.
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    char stamp[40];
    const int n = std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                                static_cast<long long>(hms.seconds().count()));
    // Only the n characters snprintf wrote are copied, not the rest of the buffer.
    return "=== TEST PRINT ===\nPOS80 Thermal Printer\n" + std::string(stamp, static_cast<std::size_t>(n)) +
           "\n==================";
}

}  // namespace mirevale::printing
