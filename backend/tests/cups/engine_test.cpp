/*
 * Unit tests of the print engine's byte builders and parsers: the text job wrapper, the UTC test
 * ticket, the batched ticket layout, the printer list parser and the queue state parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printing/batch.h"
#include "printing/printers.h"
#include "printing/text_print.h"

namespace mirevale::printing {
namespace {
using namespace std::string_literals;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The literal is split so that the hex escapes do not absorb the following "a" or "\x1b". The s
// suffix keeps the zero bytes, which a plain char pointer would cut off. The header is 8 bytes
// long.
const std::string kHeader = "\x1b@\x1b" "a" "\x00" "\x1b!\x00"s;

TEST(TextJob, WrapsTheTextBytesUnchanged) {
    EXPECT_EQ(build_text_job(""), bytes(kHeader + "\n\n\n\x1bi"));
    // Bytes, not characters: "€" is three bytes and goes out as UTF-8.
    const std::string text = "Table 4: 2x Soup\r\n€ 9,50";
    const auto job = build_text_job(text);
    EXPECT_EQ(job, bytes(kHeader + text + "\n\n\n\x1bi"));
    // 13 bytes are added: the 8-byte header plus the 5-byte trailer.
    EXPECT_EQ(job.size(), text.size() + 13);
}

TEST(TestTicket, IsWrittenInUtc) {
    // 2024-06-10T14:03:07Z
    EXPECT_EQ(compose_test_ticket(1718028187),
              "=== TEST PRINT ===\nPOS80 Thermal Printer\n2024-06-10 14:03:07\n==================");
    // Seconds since the epoch are formatted in UTC, so the expected text does not depend on the
    // machine's time zone.
    EXPECT_EQ(compose_test_ticket(0),
              "=== TEST PRINT ===\nPOS80 Thermal Printer\n1970-01-01 00:00:00\n==================");
}

TEST(BatchTicket, LaysOutJobsWithHeadersAndPlaceholders) {
    const std::string trailer = "\n\n\n\x1bi";
    struct Case {
        std::vector<BatchedJob> jobs;
        std::string expected_body;
    };
    const std::string forty(40, 'x');
    // Only an object with an id gets a header, and the id is written as JSON, so a string keeps
    // its quotes and a null reads null. Content types are compared case-sensitively, so "PDF" is
    // unknown. Lengths count bytes: "<p>é</p>" is 3 + 2 + 4 = 9 because "é" takes two bytes in
    // UTF-8.
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"Test job 1 content", nlohmann::json{{"id", 7}}, "text"},
          {"Test job 2 content", nlohmann::json::object(), "text"},
          {"Test job 3 content", 5, "text"}},
         "\n\n=== JOB 7 ===\nTest job 1 content\n\n\nTest job 2 content\n\n\nTest job 3 content\n"},
        {{{"a", nlohmann::json{{"id", "A1"}}, "text"}}, "\n\n=== JOB \"A1\" ===\na\n"},
        {{{"a", nlohmann::json{{"id", nullptr}}, "text"}}, "\n\n=== JOB null ===\na\n"},
        {{{forty, nullptr, "pdf"}}, "\n\n[PDF URL - 40 chars]\n"},
        {{{forty, nullptr, "PDF"}}, "\n\n[Unknown content type]\n"},
        {{{"<p>é</p>", nullptr, "html"}}, "\n\n[HTML Content - 9 chars]\n"},
        {{{"http://x/a.png", nullptr, "image"}}, "\n\n[Image URL - 14 chars]\n"},
    };
    for (const Case& c : cases) {
        const auto ticket = create_batched_print_command(c.jobs);
        ASSERT_TRUE(ticket.ok());
        EXPECT_EQ(ticket.value(), bytes(kHeader + c.expected_body + trailer)) << c.expected_body;
    }
    EXPECT_EQ(create_batched_print_command({}).value().size(), 13u);
}

TEST(PrinterListParser, TakesTheQueueNameOfStatusLines) {
    struct Case {
        std::string output;
        std::vector<std::string> names;
    };
    // Lines starting "printers" or a bare "printer" are skipped, indented lines and a trailing CR
    // are accepted, duplicates are kept, other languages give nothing, and an invalid byte becomes
    // the UTF-8 replacement character.
    const std::vector<Case> cases = {
        {"printer A is idle.  enabled since x\nprinter B disabled since y -\n\treason\n", {"A", "B"}},
        {"printer\nprinters X is idle.\n   printer X is idle.\r\n", {"X"}},
        {"", {}},
        {"printer A\nprinter A is idle.\n", {"A", "A"}},
        {"Drucker POS80 ist im Leerlauf.\n", {}},
        {"printer Bad\xff is idle.\n", {"Bad\xEF\xBF\xBD"}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_printer_list(c.output), c.names) << c.output;
}

// The spooler's own answer on a queue, as ipptool lists it: a job handed to
// a stopped queue, or to one that rejects jobs, would not print now.
TEST(QueueStateParser, ReadsTheStateItsReasonsAndAcceptance) {
    const std::string header = "printer-state,printer-state-reasons,printer-is-accepting-jobs\n";
    struct Case {
        std::string output;
        QueueState state;
    };
    // A stopped state, "paused" among the reasons, a numeric state of 5 or refusing jobs each give
    // stopped. A header with no data row gives absent.
    const std::vector<Case> cases = {
        {header + "idle,none,true\n", QueueState::ready},
        {header + "processing,none,true\r\n", QueueState::ready},
        {header + "idle,\"media-low-report,toner-low-warning\",true\n", QueueState::ready},
        {header + "stopped,paused,true\n", QueueState::stopped},
        {header + "5,none,true\n", QueueState::stopped},
        {header + "stopped,\"media-empty-error,media-needed\",true\n", QueueState::stopped},
        {header + "processing,\"other,paused\",true\n", QueueState::stopped},
        {header + "idle,none,false\n", QueueState::stopped},
        // Columns are found by their names.
        {"printer-is-accepting-jobs,printer-state\nfalse,idle\n", QueueState::stopped},
        {header, QueueState::absent},
        {header + "\n", QueueState::absent},
        {"", QueueState::absent},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_queue_state(c.output), c.state) << c.output;
}

}  // namespace
}  // namespace mirevale::printing
