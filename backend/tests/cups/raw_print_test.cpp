/*
 * Tests print_raw_data_to_printer_sync against a real CUPS server. It checks that raw bytes reach
 * the queue byte for byte and that a printer-name gate refuses bad names before any job exists. It
 * also covers two concurrent prints and empty input. A CaptureWatch shows what reached each queue,
 * and temp_files() shows that nothing was left behind.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "capture.h"
#include "config/log.h"
#include "printing/raw_print.h"

namespace mirevale::printing {
namespace {

using testing::CaptureWatch;

// Byte i is (i * 31 + seed) mod 256; with seed 1 the data begins 1, 32, 63, so the two seeds used
// below give two different payloads.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
    return v;
}

std::string as_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(RawPrint, BytesArriveUnchangedAndTheTempFileIsGone) {
    ASSERT_TRUE(testing::cups_server_ready());
    clear_logs_for_testing();
    CaptureWatch watch;
    // Every byte value, NULs and a leading ESC @ included.
    std::vector<std::uint8_t> data = {0x1B, 0x40};
    // 258 bytes in all: ESC @ and then each value from 0 to 255 once.
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<std::uint8_t>(b));
    ASSERT_TRUE(print_raw_data_to_printer_sync("POS80", data).ok());
    const auto jobs = watch.next("POS80", 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, as_string(data));
    EXPECT_TRUE(testing::temp_files().empty());

    const auto logs = get_latest_logs();
    // A successful raw print writes exactly two log lines.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_NE(logs[0].find("] Printing raw data to printer: POS80"), std::string::npos);
    EXPECT_NE(logs[1].find("] ✅ Print command executed successfully"), std::string::npos);
}

TEST(RawPrint, GateRefusesUnknownAndOptionLikeNamesBeforeAnyJob) {
    ASSERT_TRUE(testing::cups_server_ready());
    CaptureWatch watch;
    // Unknown names, option-like names, the empty name and a name with shell characters must all
    // be refused with one message.
    for (const std::string name : {"NoSuchQueue", "-d", "-l", "", "POS80 ; rm -rf /"}) {
        const Status s = print_raw_data_to_printer_sync(name, {0x1B, 0x40});
        ASSERT_FALSE(s.ok()) << name;
        EXPECT_EQ(s.error(), "Printer '" + name + "' is not available or not responding");
    }
    EXPECT_TRUE(testing::temp_files().empty());
    // Nothing reached any queue (a name read as "-d" would have picked one).
    for (const std::string q : {"POS80", "Kitchen", "Bar", "OfficePDF"}) EXPECT_TRUE(watch.now(q).empty()) << q;
}

TEST(RawPrint, TwoPrintsInTheSameSecondBothArriveIntact) {
    ASSERT_TRUE(testing::cups_server_ready());
    CaptureWatch watch;
    const auto a = pattern(200'000, 1);
    const auto b = pattern(200'000, 2);
    // Both results start ok and are overwritten by the threads; they are read only after both
    // joins.
    Status ra = ok_status(), rb = ok_status();
    // The two prints run at the same time on one queue, so neither's data may be mixed into the
    // other's job.
    std::thread ta([&] { ra = print_raw_data_to_printer_sync("Kitchen", a); });
    std::thread tb([&] { rb = print_raw_data_to_printer_sync("Kitchen", b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.ok()) << ra.error();
    ASSERT_TRUE(rb.ok()) << rb.error();
    const auto jobs = watch.next("Kitchen", 2);
    ASSERT_EQ(jobs.size(), 2u);
    // A multiset, because the order in which the jobs arrive is not fixed.
    std::multiset<std::string> got{jobs[0].data, jobs[1].data};
    EXPECT_EQ(got, (std::multiset<std::string>{as_string(a), as_string(b)}));
    EXPECT_TRUE(testing::temp_files().empty());
}

TEST(RawPrint, EmptyDataIsHandedToLp) {
    ASSERT_TRUE(testing::cups_server_ready());
    // lp refuses an empty file; its own words come back, the temp file is gone.
    const Status s = print_raw_data_to_printer_sync("POS80", {});
    // A success is also accepted; only a failure's text is checked.
    if (!s.ok()) {
        EXPECT_EQ(s.error().rfind("Print failed: exit status: ", 0), 0u) << s.error();
    }
    EXPECT_TRUE(testing::temp_files().empty());
}

}  // namespace
}  // namespace mirevale::printing
