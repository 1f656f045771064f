/*
 * Tests, against the private CUPS server, the bytes the drawer and cut commands send, their
 * replies and log lines, the clearing of one queue's jobs, the refusal of a stopped queue on every
 * print path, and the batched test ticket. Each test first requires the server to be configured. A
 * CaptureWatch built before an action sees only the jobs captured after it, and settled() confirms
 * that nothing more from earlier submissions arrives later.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "common/replied.h"
#include "common/temp_dir.h"
#include "config/log.h"
#include "printing/commands.h"
#include "printing/drawer.h"
#include "printing/pdf_print.h"
#include "printing/raw_print.h"

namespace mirevale::printing {
namespace {

using namespace std::string_literals;
using testing::CaptureWatch;

// Drops everything up to and including the first "] " of each log line, so the comparisons see
// only the message text.
std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    for (const std::string& line : get_latest_logs()) texts.push_back(line.substr(line.find("] ") + 2));
    return texts;
}

TEST(Drawer, PulseAndCutBytes) {
    ASSERT_TRUE(testing::cups_server_ready());
    struct Case {
        bool drawer;
        bool pin;
        std::string bytes;
    };
    // The drawer bytes for the two pin values differ only in their third byte, while the cut bytes
    // ignore the pin.
    const std::vector<Case> cases = {
        {true, true, "\x1bp\x01\x19\xfa"s},
        {true, false, "\x1bp\x00\x19\xfa"s},
        {false, true, "\x1dV\x00"s},
        {false, false, "\x1dV\x00"s},
    };
    for (const Case& c : cases) {
        // A fresh watch for each case means each case sees only the job it produced.
        CaptureWatch watch;
        const Status s = c.drawer ? open_drawer_sync("POS80", c.pin) : cut_paper_sync("POS80", c.pin);
        ASSERT_TRUE(s.ok()) << s.error();
        const auto jobs = watch.next("POS80", 1);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].data, c.bytes);
    }
}

TEST(Drawer, CommandsReplyAndLogTheirLines) {
    ASSERT_TRUE(testing::cups_server_ready());
    clear_logs_for_testing();
    EXPECT_EQ(testing::replied(open_drawer_command, "Kitchen", false).dump(),
              R"({"message":"Cash drawer opened successfully on printer Kitchen","success":true})");
    EXPECT_EQ(testing::replied(cut_paper_command, "Kitchen", true).dump(),
              R"({"message":"Paper cut successfully on printer Kitchen","success":true})");
    const std::string missing = "Printer 'NoSuchQueue' is not available or not responding";
    EXPECT_EQ(testing::replied(open_drawer_command, "NoSuchQueue", true).dump(),
              R"({"error":")" + missing + R"(","success":false})");
    // The pin flag shows in the log as pin 2 when false and pin 1 when true. Each command writes
    // its opening line twice, and the missing queue gets no success lines.
    const std::vector<std::string> expected = {
        "Opening cash drawer on printer: Kitchen (pin: 2)",
        "Opening cash drawer on printer: Kitchen (pin: 2)",
        "Printing raw data to printer: Kitchen",
        "✅ Print command executed successfully",
        "✅ Cash drawer opened successfully on printer: Kitchen",
        "Cutting paper on printer: Kitchen (pin: 1)",
        "Cutting paper on printer: Kitchen (pin: 1)",
        "Printing raw data to printer: Kitchen",
        "✅ Print command executed successfully",
        "✅ Paper cut successfully on printer: Kitchen",
        "Opening cash drawer on printer: NoSuchQueue (pin: 1)",
        "Opening cash drawer on printer: NoSuchQueue (pin: 1)",
        "Printing raw data to printer: NoSuchQueue",
        "❌ Failed to open cash drawer on printer: " + missing,
    };
    EXPECT_EQ(log_texts(), expected);
}

TEST(ClearJobs, CancelsTheQueuedJobsOfOneQueueOnly) {
    ASSERT_TRUE(testing::cups_server_ready());
    // Both queues are stopped before the jobs are submitted, so the jobs stay queued for lpstat to
    // list and for the clear to remove.
    testing::StoppedQueue kitchen("Kitchen");
    testing::StoppedQueue bar_queue("Bar");
    ASSERT_TRUE(kitchen.stopped() && bar_queue.stopped());
    CaptureWatch watch;
    // The program refuses a stopped queue, so the jobs are queued with lp itself.
    testing::TempDir dir;
    testing::write_file(dir / "pulse.bin", "\x1bp\x01\x19\xfa"s);
    // Two jobs go to Kitchen and one to Bar, so the clear has more than one job to remove and one
    // job that must survive.
    for (const std::string q : {"Kitchen", "Kitchen", "Bar"}) {
        ASSERT_TRUE(testing::cups_tool("lp", {"-d", q, "-o", "raw", (dir / "pulse.bin").string()}).success()) << q;
    }
    // The output is empty when the queue holds no jobs.
    auto queued = [](const std::string& q) { return testing::cups_tool("lpstat", {"-o", q}).stdout_bytes; };
    ASSERT_NE(queued("Kitchen"), "");
    ASSERT_NE(queued("Bar"), "");

    clear_logs_for_testing();
    EXPECT_EQ(clear_printer_jobs_command("Kitchen").dump(),
              R"({"message":"Successfully cleared print jobs for printer Kitchen","success":true})");
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"🧹 Clearing print jobs for printer: Kitchen",
                                                     "🧹 Clearing stuck print jobs for printer: Kitchen",
                                                     "✅ Successfully cleared all jobs for printer: Kitchen"}));
    EXPECT_EQ(queued("Kitchen"), "");
    EXPECT_NE(queued("Bar"), "");

    // The queues must run again before settled(), or its marker would never be captured and the
    // call would fail after its limit.
    ASSERT_TRUE(kitchen.start() && bar_queue.start());
    // Once the queues run again, the one pulse left on Bar prints and the
    // cleared Kitchen jobs never do.
    const auto bar = watch.settled("Bar");
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_EQ(bar[0].data, "\x1bp\x01\x19\xfa"s);
    // Kitchen having nothing before its marker shows that the two cleared jobs were never printed.
    EXPECT_TRUE(watch.settled("Kitchen").empty());
}

// A stopped (disabled) queue keeps what it is given until someone starts it,
// while the tools answer success: every road to the printer refuses it
// instead, with the text for a printer that is not there, and nothing is left
// in the queue to come out later.
TEST(StoppedQueue, EveryPrintRoadRefusesItAndLeavesNothingQueued) {
    ASSERT_TRUE(testing::cups_server_ready());
    // The watch records the folder before the queue is stopped, so anything the refused calls
    // might leave behind would count as new.
    CaptureWatch watch;
    testing::StoppedQueue kitchen("Kitchen");
    ASSERT_TRUE(kitchen.stopped());
    const std::string refused = "Printer 'Kitchen' is not available or not responding";

    EXPECT_EQ(testing::replied(open_drawer_command, "Kitchen", true).dump(),
              R"({"error":")" + refused + R"(","success":false})");
    EXPECT_EQ(testing::replied(cut_paper_command, "Kitchen", true).dump(),
              R"({"error":")" + refused + R"(","success":false})");
    EXPECT_EQ(test_print_command("Kitchen").dump(), R"({"error":")" + refused + R"(","success":false})");
    const Status raw = print_raw_data_to_printer_sync("Kitchen", {0x1B, 0x40});
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(raw.error(), refused);
    // Refused before the download: the address is never asked.
    const Status pdf = download_and_print_pdf_from_url("Kitchen", "http://127.0.0.1:9/menu.pdf");
    ASSERT_FALSE(pdf.ok());
    EXPECT_EQ(pdf.error(), "Failed to print PDF from URL: " + refused);
    const auto batched = test_batched_print_command("Kitchen", nlohmann::json::array());
    ASSERT_FALSE(batched.ok());
    // The batched path words its refusal without "or not responding".
    EXPECT_EQ(batched.error(), "Printer 'Kitchen' is not available");

    ASSERT_TRUE(kitchen.start());
    // Nothing captured before this marker shows that the refused calls queued nothing.
    EXPECT_TRUE(watch.settled("Kitchen").empty());
    // Started again, the queue prints as before.
    EXPECT_EQ(testing::replied(open_drawer_command, "Kitchen", true).dump(),
              R"({"message":"Cash drawer opened successfully on printer Kitchen","success":true})");
    // The first marker is kept in markers_, so the one drawer pulse is the only new job returned
    // here.
    const auto pulses = watch.settled("Kitchen");
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_EQ(pulses[0].data, "\x1bp\x01\x19\xfa"s);
}

TEST(ClearJobs, AlwaysSucceedsWithAWarningLine) {
    ASSERT_TRUE(testing::cups_server_ready());
    struct Case {
        std::string printer;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"NoSuchQueue", "⚠️ Warning when clearing jobs: "},
        {"-a", "⚠️ Could not clear jobs: Printer '-a' is not available or not responding"},
    };
    for (const Case& c : cases) {
        clear_logs_for_testing();
        EXPECT_EQ(clear_printer_jobs_command(c.printer)["success"], true);
        const auto texts = log_texts();
        ASSERT_EQ(texts.size(), 3u);
        // rfind with a start position of 0 succeeds only at position 0, so this is a starts-with
        // check.
        EXPECT_EQ(texts[2].rfind(c.line, 0), 0u) << texts[2];
    }
}

TEST(BatchedPrint, PrintsTheTicketAndCountsJobs) {
    ASSERT_TRUE(testing::cups_server_ready());
    CaptureWatch watch;
    // All three entries are counted as jobs, but only the first, an object with an id, gets a
    // header line in the ticket.
    const auto reply = test_batched_print_command("POS80", nlohmann::json::parse(R"([{"id":7},{"x":1},5])"));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value().dump(),
              R"({"jobs_processed":3,"message":"Batched print test completed on printer POS80","success":true})");
    const auto jobs = watch.next("POS80", 1);
    ASSERT_EQ(jobs.size(), 1u);
    // The literal is split after "\x1b" because 'a' is a hex digit and would otherwise be read
    // into the same escape. The s suffix keeps the embedded zero bytes.
    EXPECT_EQ(jobs[0].data, "\x1b@\x1b" "a" "\x00\x1b!\x00"s
                            "\n\n=== JOB 7 ===\nTest job 1 content\n\n\nTest job 2 content\n\n\nTest job 3 content\n"
                            "\n\n\n\x1bi");

    const auto rejected = test_batched_print_command("NoSuchQueue", nlohmann::json::array());
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "Printer 'NoSuchQueue' is not available");
    // The rejected call submitted nothing, so only the ticket is found before the marker.
    EXPECT_EQ(watch.settled("POS80").size(), 1u);
}

}  // namespace
}  // namespace mirevale::printing
