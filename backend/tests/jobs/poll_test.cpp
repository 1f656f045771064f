// The poll against a loopback service, with a stand-in printing engine: the
// reply forms, validation and grouping, the outcome lines, status reports and
// the one-poll-at-a-time rule.
#include "jobs/poll.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "config/commands.h"
#include "config/log.h"
#include "fake_service.h"
#include "jobs/journal.h"
#include "jobs/pending_reports.h"
#include "support/time.h"
#include "jobs/validation.h"

namespace mirevale::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Matches the whole string only: a date and time with either no fraction or exactly 3, 6 or 9
// fraction digits, then a literal +00:00 offset. "2026-12-14T10:00:00.123+00:00" passes; a "Z"
// suffix, "+01:00" or a 2-digit fraction fails.
const std::regex kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Maps the service's printer "Kitchen" to the local "POS80" and turns the drawer off. The tests
// hand the URL and key to the poll directly, so the empty domainUrl and key here do not decide
// where the poll goes.
const char* const kKitchenConfig =
    R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "POS80"}, "openDrawerAfterPrint": false})";

// Takes the timestamp out of a reply after checking its form, so that the rest
// compares byte for byte.
std::string without_timestamp(json reply) {
    // EXPECT rather than ASSERT, so a reply missing its timestamp is still dumped and compared,
    // and the caller sees both failures.
    EXPECT_TRUE(reply.contains("timestamp"));
    if (reply.contains("timestamp")) {
        EXPECT_TRUE(std::regex_match(reply["timestamp"].get<std::string>(), kRfc3339Utc)) << reply["timestamp"];
        // The timestamp changes on every poll, so it is erased. The reply can then be compared as
        // fixed text: nlohmann::json keeps object keys sorted, which is why every expected reply
        // lists its keys alphabetically.
        reply.erase("timestamp");
    }
    return reply.dump();
}

// Whole-line equality, not a substring search, so a logged line with extra text after it does not
// count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// True when `expected` appears in `lines` in this order (others may lie between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    // Each search starts just past the previous match. The same logged line cannot satisfy two
    // expected entries, so an expected line listed twice needs two occurrences. For lines [a, b,
    // a], the list [a, a] passes with matches 0 and 2, while [b, b] fails.
    auto at = lines.begin();
    for (const std::string& want : expected) {
        at = std::find(at, lines.end(), want);
        if (at == lines.end()) return ::testing::AssertionFailure() << "missing or out of order: " << want;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// gtest builds a new fixture for every test, so each test gets a fresh configuration home, service
// and engine. Only the state cleared in SetUp could carry over from an earlier test.
class PollTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_logs_for_testing();
        // The memory of which unmapped orders were already logged lives outside the fixture.
        // Without this reset, an order id logged in an earlier test would keep its "Empty mapping"
        // line out of this test's log.
        jobs::forget_unmapped_orders_for_testing();
    }

    Result<json> poll(const std::string& domain_url, std::string_view key = "venue-key") {
        // Both durations are shorter than the delayed answers some cases give the service (3000
        // ms, 5000 ms). That is how those cases reach the poll's timeout paths rather than waiting
        // for the answer.
        jobs::PollOptions options{engine.engine(), 500ms, 1000ms};
        return jobs::poll_print_jobs(domain_url, key, options);
    }
    // The default target is the fixture's own service, with the key "venue-key" that the request
    // checks look for.
    Result<json> poll() { return poll(service.base_url()); }

    // The poll, with what it printed to standard output.
    Result<json> poll_capturing(std::string& out) {
        ::testing::internal::CaptureStdout();
        // The capture is on only for this call, so the string holds exactly what one poll printed
        // to standard output.
        Result<json> r = poll();
        out = ::testing::internal::GetCapturedStdout();
        return r;
    }

    // Polls one job for Kitchen and checks that the poll had no mappings for
    // it; gives what the poll printed.
    std::string poll_one_unmapped_job() {
        // A single job with id 1 for "Kitchen". The reason checked below ("No printer mappings
        // configured") is the one given when no configuration supplies mappings at all.
        service.set_queue({200, R"([{"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}}])"});
        std::string out;
        Result<json> r = poll_capturing(out);
        // EXPECT is used, not ASSERT: gtest's ASSERT macros return from the function and so only
        // compile in functions returning void, and this helper returns the captured text.
        EXPECT_TRUE(r.ok()) << r.error();
        if (r.ok()) {
            EXPECT_EQ(r.value()["processed_jobs"].dump(),
                      R"([{"job_id":1,"payload":"Soup","reason":"No printer mappings configured",)"
                      R"("server_printer":"Kitchen","status":"skipped"}])");
        }
        return out;
    }

    // Writes, and on request creates, the configuration folder that the poll reads config.json
    // from and keeps its job journal in.
    ConfigHome home;
    FakeService service;
    FakeEngine engine;
};

// One row of the reply table. A case without config writes no file. A case without reply must
// fail, with rejected as the error's prefix. Fields left out of a row take their defaults:
// reads_config false and no lines to look for.
struct PollCase {
    std::string name;
    std::string suffix;  // appended to the service's base URL
    Answer queue;
    std::optional<std::string> config;
    std::optional<std::string> reply;     // without its timestamp
    std::optional<std::string> rejected;  // prefix of the error text
    bool reads_config = false;
    std::vector<std::string> logged;
};

// Job 1 prints, job 2's "fail:" payload makes the print fail with the text after the prefix, and
// job 3's whitespace-only payload counts as no payload.
TEST_F(PollTest, RepliesToEveryFormOfTheQueueAnswer) {
    const std::string jobs_mix = R"([
        {"id": 1, "image_path": "Table 4: 2x Soup", "printer": {"name": "Kitchen"}, "extra": true},
        {"id": 2, "image_path": "fail:paper out", "printer": {"name": "Kitchen"}},
        {"id": 3, "image_path": " \n ", "printer": {"name": "Kitchen"}}])";
    // The trailing-slash rows pass when every form reaches the same target. The "three-job mix"
    // row shows skipped jobs listed before printed ones. In "bare number element", an element that
    // is not an object is skipped with a null job_id instead of rejecting the poll. "silent
    // server" takes any error, since its prefix is empty.
    const std::vector<PollCase> cases = {
        {"no trailing slash",
         "",
         {204, ""},
         {},
         R"({"message":"No jobs pending","status":204})",
         {},
         false,
         {"Poll response status: 204, body length: 0"}},
        {"one trailing slash", "/", {204, ""}, {}, R"({"message":"No jobs pending","status":204})"},
        {"three trailing slashes", "///", {204, ""}, {}, R"({"message":"No jobs pending","status":204})"},
        {"empty list",
         "",
         {200, "[]"},
         {},
         R"({"message":"No jobs to process","status":200})",
         {},
         false,
         {"Poll response status: 200, body length: 2", "Processing 0 print jobs"}},
        {"empty body", "", {200, ""}, {}, R"({"body":"","status":200})"},
        {"object body", "", {200, R"({"jobs": []})"}, {}, {}, "Failed to parse response: "},
        {"malformed body", "", {200, "[1,"}, {}, {}, "Failed to parse response: "},
        {"text after the array", "", {200, "[] x"}, {}, {}, "Failed to parse response: "},
        {"unauthorized", "", {401, "Unauthorized", "text/plain"}, {}, R"({"body":"Unauthorized","status":401})"},
        {"server error", "", {500, "oops", "text/plain"}, {}, R"({"body":"oops","status":500})"},
        {"silent server", "", {200, "[]", "application/json", 5000ms}, {}, {}, ""},
        {"three-job mix",
         "",
         {200, jobs_mix},
         kKitchenConfig,
         R"({"failed_jobs":1,"message":"Processed 3 jobs: 1 successful, 1 failed, 1 skipped","processed_jobs":[)"
         R"({"job_id":3,"reason":"No payload in job","status":"skipped"},)"
         R"({"job_id":1,"payload":"Table 4: 2x Soup","payload_length":16,"printer_name":"POS80","status":"done"},)"
         R"({"error":"paper out","job_id":2,"payload":"fail:paper out","printer_name":"POS80","status":"failed"}],)"
         R"("skipped_jobs":1,"status":200,"successful_jobs":1,"total_jobs":3})",
         {},
         true,
         {"Processing 3 print jobs", "Validating job 1 of 3", "Validating job 3 of 3"}},
        {"bare number element",
         "",
         {200, "[5]"},
         kKitchenConfig,
         R"({"failed_jobs":0,"message":"Processed 1 jobs: 0 successful, 0 failed, 1 skipped","processed_jobs":[)"
         R"({"job_id":null,"reason":"No payload in job","status":"skipped"}],)"
         R"("skipped_jobs":1,"status":200,"successful_jobs":0,"total_jobs":1})",
         {},
         true},
        {"text id",
         "",
         {200, R"([{"id": "A7", "image_path": "Soup", "printer": {"name": "Kitchen"}}])"},
         kKitchenConfig,
         R"({"failed_jobs":0,"message":"Processed 1 jobs: 1 successful, 0 failed, 0 skipped","processed_jobs":[)"
         R"({"job_id":"A7","payload":"Soup","payload_length":4,"printer_name":"POS80","status":"done"}],)"
         R"("skipped_jobs":0,"status":200,"successful_jobs":1,"total_jobs":1})",
         {},
         true},
    };
    // Each case gets its own home, service and cleared log, so one case's configuration, journal
    // or log lines cannot leak into the next.
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs_for_testing();
        ConfigHome case_home;
        if (c.config) case_home.write_config(*c.config);
        FakeService svc;
        svc.set_queue(c.queue);
        // The suffix adds 0, 1 or 3 slashes to the base URL. The request checks below expect one
        // target for all three, so the poll must strip trailing slashes before adding the path.
        Result<json> r = poll(svc.base_url() + c.suffix);

        const std::vector<Recorded> requests = svc.requests();
        // Every case, including the rejected ones, must have sent its GET: the rejections come
        // from the answer, not from a failure to send.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/api/print-jobs/pull-multiple");
        EXPECT_EQ(requests[0].key, "venue-key");
        EXPECT_TRUE(
            contains(log_messages(), "Polling print jobs from: " + svc.base_url() + "/api/print-jobs/pull-multiple"));
        if (c.reply) {
            // An ASSERT inside the loop ends the whole test at the first failing case; the
            // SCOPED_TRACE above names which one.
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(without_timestamp(r.value()), *c.reply);
        } else {
            ASSERT_FALSE(r.ok()) << r.value().dump();
            EXPECT_TRUE(r.error().starts_with(*c.rejected)) << r.error();
            // Needed for "silent server", whose expected prefix is empty: starts_with("") always
            // holds, so only this check shows that an error text was given.
            EXPECT_FALSE(r.error().empty());
        }
        // Without a file of its own, the configuration folder exists only when
        // the poll asked for the file.
        if (!c.config) {
            // Every case without its own file expects reads_config false. The folder must
            // therefore not appear, which proves the poll did not look for a configuration when
            // the answer held no jobs to map.
            EXPECT_EQ(std::filesystem::exists(case_home.config_dir()), c.reads_config);
        }
        for (const std::string& line : c.logged) EXPECT_TRUE(contains(log_messages(), line)) << line;
    }
}

TEST_F(PollTest, EmptyListReadsNoConfiguration) {
    service.set_queue({200, "[]"});
    std::string out;
    Result<json> r = poll_capturing(out);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(std::filesystem::exists(home.config_dir()));
    // No "📁" line means the configuration was never looked up for an empty list. The debug block
    // must still appear, with the raw text and a count of 0.
    EXPECT_EQ(out.find("📁"), std::string::npos) << out;
    EXPECT_NE(out.find("=== DEBUG: Processing print jobs array ===\nRaw response text: []\nParsed 0 jobs\n"),
              std::string::npos)
        << out;
}

TEST_F(PollTest, ParseErrorIsPrintedAndRejects) {
    service.set_queue({200, "{\"jobs\": []}"});
    std::string out;
    Result<json> r = poll_capturing(out);
    ASSERT_FALSE(r.ok());
    // Takes the cause by cutting off the 26-character prefix: an error "Failed to parse response:
    // X" gives "X". Standard output must then carry that same cause after "Error parsing JSON: ".
    const std::string cause = r.error().substr(std::string("Failed to parse response: ").size());
    EXPECT_NE(out.find("Error parsing JSON: " + cause + "\n"), std::string::npos) << out;
}

TEST_F(PollTest, ValidatesEveryJobBeforePrintingAndGroupsByFirstAppearance) {
    // Kitchen and Front share POS80, Bar uses the object form with printerName, Empty maps to an
    // empty name, and Ghosty maps to Ghost, which the engine reports as unavailable.
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {
        "Kitchen": "POS80", "Front": "POS80", "Bar": {"printerName": "Bar80", "isThermal": true},
        "Empty": "", "Ghosty": "Ghost"}})");
    // Nine jobs: 1 has a blank payload, 2 a printer name that is a number, 3 a name that differs
    // from a mapping only in case, 4 a printer that is absent, 5 to 7 print, 8 has an empty
    // mapping, and the last job has no id and an empty printer name.
    service.set_queue({200, R"([
        {"id": 1, "image_path": " \n\t ", "printer": 5},
        {"id": 2, "image_path": "Table 4", "printer": {"name": 5}},
        {"id": 3, "image_path": "Table 5", "printer": {"name": "KITCHEN"}},
        {"id": 4, "image_path": "Table 6", "printer": {"name": "Ghosty"}},
        {"id": 5, "image_path": "http://h/menu.PDF", "printer": {"name": "Bar"}},
        {"id": 6, "image_path": "http://h/logo.jpeg?size=2", "printer": {"name": "Kitchen"}},
        {"id": 7, "image_path": "http://h/logo.webp", "printer": {"name": "Front"}},
        {"id": 8, "image_path": "Table 7", "printer": {"name": "Empty"}},
        {"image_path": "Table 8", "printer": {"name": ""}}])"});
    std::string out;
    Result<json> r = poll_capturing(out);
    ASSERT_TRUE(r.ok()) << r.error();

    std::vector<std::string> order;
    for (const json& result : r.value()["processed_jobs"]) {
        // job_id.dump() prints null as "null" and a number without quotes. The nested value()
        // calls take the reason, else the error, else the printer name.
        order.push_back(result["job_id"].dump() + " " + result["status"].get<std::string>() + " " +
                        result.value("reason", result.value("error", result.value("printer_name", ""))));
    }
    // Every job that fails validation comes first, in list order. The printable jobs follow,
    // grouped by printer in order of first appearance: Bar80 (job 5) before POS80 (jobs 6 and 7).
    // "KITCHEN" finds no mapping, so lookup is case-sensitive. Job 4 is "failed", not "skipped",
    // because it has a mapping but the printer is missing.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "1 skipped No payload in job",
                         "2 skipped No printer name in job",
                         "3 skipped Empty mapping for API printer: KITCHEN",
                         "4 failed Printer 'Ghost' is not available",
                         "8 skipped Empty mapping for API printer: Empty",
                         "null skipped Empty mapping for API printer: ",
                         "5 done Bar80",
                         "6 done POS80",
                         "7 done POS80",
                     }));
    // Unlike a skipped job, a job refused for an unavailable printer keeps its payload and the
    // local printer name in its result.
    EXPECT_EQ(
        r.value()["processed_jobs"][3].dump(),
        R"({"error":"Printer 'Ghost' is not available","job_id":4,"payload":"Table 6","printer_name":"Ghost","status":"failed"})");

    std::vector<std::string> steps;
    for (const auto& s : engine.steps()) steps.push_back(s.kind + " " + s.printer + " " + s.payload);
    // The engine is asked for a kind chosen from the payload: ".PDF" gives pdf regardless of case,
    // ".webp" gives image, and the ".jpeg" URL with a query string goes as text.
    EXPECT_EQ(steps, (std::vector<std::string>{"pdf Bar80 http://h/menu.PDF", "text POS80 http://h/logo.jpeg?size=2",
                                               "image POS80 http://h/logo.webp"}));
    // Each printer is asked once per poll, however many of its jobs reach the check.
    EXPECT_EQ(engine.availability_checks(), (std::vector<std::string>{"Ghost", "Bar80", "POS80"}));

    const auto logged = log_messages();
    // Validation of every job, up to "9 of 9", is logged before the first batch line, so no print
    // starts until the whole list is checked.
    EXPECT_TRUE(in_order(
        logged, {"Validating job 1 of 9", "❌ No payload found in job", "Validating job 2 of 9",
                 "❌ No printer name found in job", "Validating job 3 of 9", "Empty mapping for API printer: KITCHEN",
                 "Validating job 4 of 9", "Printer 'Ghost' is not available", "Validating job 9 of 9",
                 "🖨️ Processing batch of 1 jobs for printer: Bar80",
                 "🖨️ Processing batch of 2 jobs for printer: POS80"}));
    // Standard output carries a banner per job and the reason directly under it, with the ❌ mark.
    EXPECT_NE(out.find("=== Validating job 3 of 9 ===\n❌ Empty mapping for API printer: KITCHEN\n"), std::string::npos);
    EXPECT_NE(out.find("❌ Printer 'Ghost' is not available\n"), std::string::npos);
    // Skipped and unavailable jobs are not reported; the job without an id is not either.
    std::vector<std::string> targets;
    for (const Recorded& rep : service.reports()) targets.push_back(rep.target);
    // Only the three printed jobs are reported. The skipped ones, the one refused for Ghost and
    // the job without an id send nothing.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/print-jobs/5", "/api/print-jobs/6", "/api/print-jobs/7"}));
}

// An order that fails the same way at every poll comes back every 3 seconds:
// the reply lists it each time, the log once per order and error. A new error
// for the order is logged again; a job without an id cannot be told apart, so
// its line comes each time.
TEST_F(PollTest, ARepeatingFailureIsLoggedOncePerOrderAndError) {
    // Orders for Terrace always meet the missing Ghost, while Kitchen's POS80 is present until the
    // first print reports it gone.
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "POS80", "Terrace": "Ghost"}})");
    service.set_queue({200, R"([{"id": 7, "image_path": "gone:paper jam", "printer": {"name": "Kitchen"}},
                                {"id": 8, "image_path": "Soup", "printer": {"name": "Terrace"}},
                                {"image_path": "Bread", "printer": {"name": "Terrace"}}])"});
    const std::vector<std::string> lines = {
        "❌ Print failed: paper jam",
        "⚠️ Printer 'POS80' is not available: job not reported, the next poll tries it again",
        "Printer 'POS80' is not available",
        "Printer 'Ghost' is not available",
    };
    // Counts each watched line in the whole log. The log is not cleared between polls, so the
    // counts add up over polls.
    auto counts = [&lines] {
        const std::vector<std::string> logged = log_messages();
        std::vector<long> n;
        for (const std::string& line : lines) n.push_back(std::count(logged.begin(), logged.end(), line));
        return n;
    };
    // Poll 1: order 7 fails at its printer, which is then gone; order 8 and the
    // job without an id find Ghost unavailable. Poll 2: order 7 meets a new
    // error, its printer's absence at validation. Poll 3: nothing new.
    const std::vector<std::vector<long>> expected = {{1, 1, 0, 2}, {1, 1, 1, 3}, {1, 1, 1, 4}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("poll " + std::to_string(i + 1));
        std::string out;
        Result<json> r = poll_capturing(out);
        ASSERT_TRUE(r.ok()) << r.error();
        // The reply still counts all three failures each time; only the log suppresses repeats.
        EXPECT_EQ(r.value()["failed_jobs"], 3);
        EXPECT_EQ(counts(), expected[i]);
        // Standard output still tells every poll.
        EXPECT_NE(out.find("❌ Printer 'Ghost' is not available\n"), std::string::npos);
    }
    // A job left for the next poll and a job refused at validation are never reported, in any of
    // the three polls.
    EXPECT_TRUE(service.reports().empty());
}

TEST_F(PollTest, WithoutConfigurationFileEveryJobIsSkippedUnmapped) {
    const std::string out = poll_one_unmapped_job();
    const std::string path = (home.config_dir() / "config.json").string();
    // The missing file is named with its full path, and no "Config loaded" line follows it.
    EXPECT_NE(out.find("📁 No config file found at: " + path + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("📁 Config loaded from"), std::string::npos);
    EXPECT_TRUE(contains(log_messages(), "No printer mappings configured"));
}

// An order for a kitchen with no printer comes back at every poll: the reply
// names it (ticket and kitchen) each time, the log once per order and reason.
TEST_F(PollTest, UnmappedOrderIsInEveryReplyAndLoggedOncePerOrder) {
    // An empty mappings object gives a per-printer reason ("Empty mapping for API printer:
    // Kitchen"). No file or an unreadable one gives "No printer mappings configured" instead.
    home.write_config(R"({"domainUrl": "https://x", "key": "k", "printerMappings": {}})");
    const std::string one = R"({"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}})";
    const std::string two = R"({"id": 2, "image_path": "Tea", "printer": {"name": "Bar"}})";
    const std::string no_id = R"({"image_path": "Cake", "printer": {"name": "Bar"}})";
    struct Step {
        std::string queue;
        std::optional<std::string> config;
        std::vector<std::string> logged;  // mapping lines this poll adds
    };
    // Polls 2 and 4 repeat earlier orders and add nothing. Poll 5 breaks the file, so order 1 gets
    // a new reason, which is logged. Poll 6 leaves the broken file in place and adds nothing.
    // Polls 7 and 8 log their job without an id each time.
    const std::vector<Step> steps = {
        {"[" + one + "]", std::nullopt, {"Empty mapping for API printer: Kitchen"}},
        {"[" + one + "]", std::nullopt, {}},
        {"[" + one + "," + two + "]", std::nullopt, {"Empty mapping for API printer: Bar"}},
        {"[" + one + "," + two + "]", std::nullopt, {}},
        // Another reason for the same order is news.
        {"[" + one + "]", std::string("not a configuration"), {"No printer mappings configured"}},
        {"[" + one + "]", std::nullopt, {}},
        // Without an id one order cannot be told from the next.
        {"[" + no_id + "]", std::nullopt, {"No printer mappings configured"}},
        {"[" + no_id + "]", std::nullopt, {"No printer mappings configured"}},
    };
    // Matches both forms of the unmapped reason, so a change from one form to the other is seen as
    // a new line.
    const auto mapping_line = [](const std::string& line) {
        return line.starts_with("Empty mapping for API printer: ") || line == "No printer mappings configured";
    };
    // Running totals from the previous poll, since the log is never cleared in this test.
    std::size_t validated_before = 0;
    std::size_t mapping_lines_before = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("poll " + std::to_string(i + 1));
        if (steps[i].config) home.write_config(*steps[i].config);
        service.set_queue({200, steps[i].queue});
        Result<json> r = poll();
        ASSERT_TRUE(r.ok()) << r.error();
        for (const json& result : r.value()["processed_jobs"]) {
            EXPECT_EQ(result["status"], "skipped");
            // Every unmapped result keeps the payload and the service's printer name, even in
            // polls that log nothing for it.
            EXPECT_TRUE(result.contains("payload") && result.contains("server_printer")) << result.dump();
        }
        std::vector<std::string> added;
        std::size_t validated = 0;
        std::size_t mapping_lines = 0;
        for (const std::string& line : log_messages()) {
            if (line.starts_with("Validating job ")) ++validated;
            if (!mapping_line(line)) continue;
            // The log only grows, so mapping lines past the previous total are this poll's. After
            // poll 1 the total is 1; in poll 3 the second mapping line ("Bar") is the one added.
            if (++mapping_lines > mapping_lines_before) added.push_back(line);
        }
        // The poll did validate its jobs this time, so a missing line was left out.
        EXPECT_GT(validated, validated_before);
        EXPECT_EQ(added, steps[i].logged);
        validated_before = validated;
        mapping_lines_before = mapping_lines;
    }
    EXPECT_EQ(service.reports().size(), 0u);
}

TEST_F(PollTest, ConfigurationIsPrintedWithItsKeyMaskedAndACorruptFileFallsBack) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // A valid object; the same object with its closing brace missing, which is unreadable and
    // falls back to no mappings; and an array whose fourth element holds the mappings, which the
    // poll reads as a configuration too, since its job meets Ghost.
    const std::vector<Case> cases = {
        {R"({"domainUrl": "https://x", "key": "s3cret-key", "printerMappings": {"Kitchen": "Ghost"}})",
         "Printer 'Ghost' is not available"},
        {R"({"domainUrl": "https://x", "key": "s3cret-key", "printerMappings": {"Kitchen": "Ghost"})",
         "No printer mappings configured"},
        {R"(["https://x", "s3cret-key", null, {"Kitchen": "Ghost"}, null, null])", "Printer 'Ghost' is not available"},
    };
    service.set_queue({200, R"([{"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}}])"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        home.write_config(c.text);
        std::string out;
        Result<json> r = poll_capturing(out);
        ASSERT_TRUE(r.ok()) << r.error();
        // Even the raw text of the broken file is printed with the key masked: the secret never
        // appears, and the eight asterisks do.
        EXPECT_EQ(out.find("s3cret-key"), std::string::npos) << out;
        EXPECT_NE(out.find("📄 Raw config file content: "), std::string::npos);
        EXPECT_NE(out.find("********"), std::string::npos) << out;
        // The "loaded from" line appears for all three files, including the one that cannot be
        // parsed.
        EXPECT_NE(out.find("📁 Config loaded from: " + (home.config_dir() / "config.json").string() + "\n"),
                  std::string::npos);
        const json& result = r.value()["processed_jobs"][0];
        EXPECT_EQ(result.value("reason", result.value("error", "")), c.reason);
    }
}

TEST_F(PollTest, AvailabilityCheckThatCannotRunRejectsThePollBeforeAnyPrint) {
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "POS80", "Bar": "Broken"}})");
    // Jobs 1 and 3 share POS80, and job 2's printer "Broken" is one whose availability check
    // cannot run.
    service.set_queue({200, R"([
        {"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}},
        {"id": 2, "image_path": "Beer", "printer": {"name": "Bar"}},
        {"id": 3, "image_path": "Soup", "printer": {"name": "Kitchen"}}])"});
    Result<json> r = poll();
    ASSERT_FALSE(r.ok());
    // A check that cannot run rejects the whole poll with the check's own text, rather than
    // skipping the one job.
    EXPECT_EQ(r.error(), FakeEngine::kBrokenCheckText);
    EXPECT_TRUE(engine.steps().empty());
    EXPECT_TRUE(service.reports().empty());
    // Checks stop at Broken, and POS80 is asked only once. Nothing printed and nothing reported,
    // because validation ends before any print.
    EXPECT_EQ(engine.availability_checks(), (std::vector<std::string>{"POS80", "Broken"}));
}

TEST_F(PollTest, PrintedJobLinesAndDoneReport) {
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "POS80"}})");
    // Job 42 on the only mapping. This configuration has no openDrawerAfterPrint, so the drawer
    // decision logs "not set" and the default pin 2.
    service.set_queue({200, R"([{"id": 42, "image_path": "Soup", "printer": {"name": "Kitchen"}}])"});
    service.set_reports({204, ""});
    Result<json> r = poll();
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string url = service.base_url() + "/api/print-jobs/42";
    // The done report is sent only after the print and the drawer decision, and the log names the
    // full URL with the job's id.
    EXPECT_TRUE(in_order(
        log_messages(),
        {"🖨️ Processing batch of 1 jobs for printer: POS80", "🖨️ Processing job for printer: POS80",
         "✅ Print completed successfully!", "💰 Drawer decision - should_open: false, pin: 2, config_value: not set",
         "💰 Cash drawer opening disabled in configuration", "Updating job status to 'done' at: " + url,
         "✅ Job status updated to 'done'"}));
    const auto reports = service.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].target, "/api/print-jobs/42");
    EXPECT_EQ(reports[0].key, "venue-key");
    EXPECT_EQ(reports[0].content_type, "application/json");
    const json body = json::parse(reports[0].body);
    ASSERT_TRUE(body.contains("printed_at"));
    EXPECT_TRUE(std::regex_match(body["printed_at"].get<std::string>(), kRfc3339Utc));
    // The body is exactly three members in key order, with printed_at read back from the body
    // itself since its value changes each run.
    EXPECT_EQ(reports[0].body,
              R"({"printed_at":")" + body["printed_at"].get<std::string>() + R"(","printer":"POS80","status":"done"})");
    // No drawer pulse when opening is not configured.
    EXPECT_TRUE(engine.drawers().empty());
}

TEST_F(PollTest, StatusReportAnswersAndOutcomeLines) {
    struct Case {
        std::string payload;
        Answer report;
        // A line ending in ": " is matched as a prefix that must be followed by more text. This
        // fits errors whose cause text varies, such as a timeout.
        std::string line;  // exact, or a prefix when it ends in ": "
        std::string result_status;
        std::string report_body;  // "" for the done form
    };
    // 404 and 503 log their reason phrases; 599 has none and logs "<unknown status code>". A head
    // that comes late is an error, but a head that comes in time counts even when the body never
    // follows. A "timeout" payload reports a fixed error text.
    const std::vector<Case> cases = {
        {"Soup", {404, "nope", "text/plain"}, "⚠️ Failed to update job status: 404 Not Found", "done", ""},
        {"Soup", {599, "", "text/plain"}, "⚠️ Failed to update job status: 599 <unknown status code>", "done", ""},
        {"Soup", {200, "{}", "application/json", 3000ms}, "⚠️ Error updating job status: ", "done", ""},
        // The head is the answer; a body that never comes does not undo it.
        {"Soup", {200, "{}", "application/json", 0ms, 3000ms}, "✅ Job status updated to 'done'", "done", ""},
        {"Soup", {404, "x", "text/plain", 0ms, 3000ms}, "⚠️ Failed to update job status: 404 Not Found", "done", ""},
        {"fail:paper out",
         {200, "{}"},
         "✅ Successfully sent error to API",
         "failed",
         R"({"error":"paper out","status":"failed"})"},
        {"fail:paper out",
         {500, "x", "text/plain"},
         "⚠️ Failed to send error to API: 500 Internal Server Error",
         "failed",
         R"({"error":"paper out","status":"failed"})"},
        {"fail:paper out",
         {200, "{}", "application/json", 3000ms},
         "⚠️ Failed to send error to API: ",
         "failed",
         R"({"error":"paper out","status":"failed"})"},
        {"fail:paper out",
         {200, "{}", "application/json", 0ms, 3000ms},
         "✅ Successfully sent error to API",
         "failed",
         R"({"error":"paper out","status":"failed"})"},
        {"timeout",
         {200, "{}"},
         "✅ Successfully sent timeout error to API",
         "failed",
         R"({"error":"Print operation timed out after 30 seconds","status":"failed"})"},
        {"timeout",
         {503, "", "text/plain"},
         "⚠️ Failed to send timeout error to API: 503 Service Unavailable",
         "failed",
         R"({"error":"Print operation timed out after 30 seconds","status":"failed"})"},
    };
    // Each case gets its own home, service and options with 300 ms, since the journal knows orders
    // by service address and a port can repeat between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload + " / " + std::to_string(c.report.status));
        clear_logs_for_testing();
        // A journal of its own: a later case's service may get an earlier
        // one's port, and the journal, which knows orders by the service's
        // address, would take its job 7 for one printed before.
        ConfigHome case_home;
        case_home.write_config(kKitchenConfig);
        FakeService svc;
        svc.set_queue(
            {200, json::array({{{"id", 7}, {"image_path", c.payload}, {"printer", {{"name", "Kitchen"}}}}}).dump()});
        svc.set_reports(c.report);
        jobs::PollOptions options{engine.engine(), 300ms, 1000ms};
        Result<json> r = jobs::poll_print_jobs(svc.base_url(), "venue-key", options);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value()["processed_jobs"][0]["status"], c.result_status);
        // The job's own outcome counts whatever the service answered to the report.
        EXPECT_EQ(r.value()[c.result_status == "done" ? "successful_jobs" : "failed_jobs"], 1);

        const auto logged = log_messages();
        const bool prefix = c.line.ends_with(": ");
        const bool found = std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
            return prefix ? (l.starts_with(c.line) && l.size() > c.line.size()) : l == c.line;
        });
        EXPECT_TRUE(found) << c.line;
        const auto reports = svc.reports();
        // Exactly one report per case: a failed report is not tried again within the same poll.
        ASSERT_EQ(reports.size(), 1u);
        if (!c.report_body.empty()) {
            EXPECT_EQ(reports[0].body, c.report_body);
        }
        // The logged URL shows "failed" for the error forms and "done" for the others, always with
        // the job's id 7 in the path.
        EXPECT_TRUE(contains(logged, std::string("Updating job status to '") +
                                         (c.result_status == "done" ? "done" : "failed") + "' at: " + svc.base_url() +
                                         "/api/print-jobs/7"));
    }
}

TEST_F(PollTest, TimedOutAndFailedJobsPrintTheirOutcomeLines) {
    home.write_config(kKitchenConfig);
    // A timed-out job with no id and a job whose failure text names the printer, both on POS80.
    service.set_queue({200, R"([
        {"image_path": "timeout", "printer": {"name": "Kitchen"}},
        {"id": 9, "image_path": "fail:Printer 'POS80' is not available or not responding", "printer": {"name": "Kitchen"}}])"});
    std::string out;
    Result<json> r = poll_capturing(out);
    ASSERT_TRUE(r.ok()) << r.error();
    // A missing id appears as null in the result, and the timeout gives a fixed text that is
    // independent of the payload.
    EXPECT_EQ(r.value()["processed_jobs"][0].dump(),
              R"({"error":"Print operation timed out after 30 seconds","job_id":null,"payload":"timeout",)"
              R"("printer_name":"POS80","status":"failed"})");
    // Standard output shows the timeout with ⏰ and the failure with ❌, each right after its own
    // processing line.
    EXPECT_NE(out.find("🖨️ Processing job for printer: POS80\n⏰ Print operation timed out after 30 seconds\n"
                       "🖨️ Processing job for printer: POS80\n"
                       "❌ Print failed: Printer 'POS80' is not available or not responding\n"),
              std::string::npos)
        << out;
    // The log's timeout line carries no emoji, while its failure line keeps the ❌.
    EXPECT_TRUE(in_order(log_messages(), {"Print operation timed out after 30 seconds",
                                          "❌ Print failed: Printer 'POS80' is not available or not responding"}));
    // Only the job with an id is reported.
    const auto reports = service.reports();
    ASSERT_EQ(reports.size(), 1u);
    // The timed-out job has no id, so it is not reported; job 9's failure is.
    EXPECT_EQ(reports[0].target, "/api/print-jobs/9");
}

TEST_F(PollTest, DrawerDecision) {
    struct Case {
        std::string flags;  // members added to the configuration
        std::optional<std::string> drawer_error;
        std::vector<std::string> lines;
        std::vector<bool> pins;  // drawer pulses, by pin
    };
    // drawerPin true selects pin 1, and its absence gives pin 2 (the pins vector stores false for
    // pin 2). An explicit null counts as not set. A drawer that fails to open still lets the done
    // report go out.
    const std::vector<Case> cases = {
        {R"("openDrawerAfterPrint": false, "drawerPin": true)",
         {},
         {"💰 Drawer decision - should_open: false, pin: 1, config_value: false",
          "💰 Cash drawer opening disabled in configuration"},
         {}},
        {R"("openDrawerAfterPrint": null)",
         {},
         {"💰 Drawer decision - should_open: false, pin: 2, config_value: not set",
          "💰 Cash drawer opening disabled in configuration"},
         {}},
        {R"("openDrawerAfterPrint": true)",
         {},
         {"✅ Print completed successfully!", "💰 Drawer decision - should_open: true, pin: 2, config_value: true",
          "💰 Opening cash drawer after successful print (pin: 2)", "✅ Cash drawer opened successfully",
          "✅ Job status updated to 'done'"},
         {false}},
        {R"("openDrawerAfterPrint": true, "drawerPin": true)",
         "Printer 'POS80' is not available or not responding",
         {"💰 Drawer decision - should_open: true, pin: 1, config_value: true",
          "💰 Opening cash drawer after successful print (pin: 1)",
          "⚠️ Failed to open cash drawer: Printer 'POS80' is not available or not responding",
          "✅ Job status updated to 'done'"},
         {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        clear_logs_for_testing();
        ConfigHome case_home;  // a journal of its own (a port may come round again)
        case_home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "POS80"}, )" + c.flags +
                               "}");
        // A separate engine per case, so its drawer error and recorded pulses belong only to this
        // case.
        FakeEngine eng;
        eng.drawer_error = c.drawer_error;
        FakeService svc;
        svc.set_queue({200, R"([{"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}},
                                {"id": 2, "image_path": "fail:jam", "printer": {"name": "Kitchen"}}])"});
        jobs::PollOptions options{eng.engine(), 500ms, 1000ms};
        Result<json> r = jobs::poll_print_jobs(svc.base_url(), "k", options);
        ASSERT_TRUE(r.ok()) << r.error();
        // Job 2 fails every time, so exactly one success shows which print the drawer follows.
        EXPECT_EQ(r.value()["successful_jobs"], 1);
        EXPECT_TRUE(in_order(log_messages(), c.lines));
        std::vector<bool> pins;
        for (const auto& d : eng.drawers()) {
            EXPECT_EQ(d.printer, "POS80");
            pins.push_back(d.pin);
        }
        // Only after the good print, never after the failed one.
        EXPECT_EQ(pins, c.pins);
    }
}

TEST_F(PollTest, JobIdBecomesOnePathSegment) {
    home.write_config(kKitchenConfig);
    // Ids of four JSON types. Each is reported at a path built from its text, with null and true
    // written out as words.
    service.set_queue({200, R"([
        {"id": null, "image_path": "a", "printer": {"name": "Kitchen"}},
        {"id": "A 7/x?y", "image_path": "b", "printer": {"name": "Kitchen"}},
        {"id": 12345678901, "image_path": "c", "printer": {"name": "Kitchen"}},
        {"id": true, "image_path": "d", "printer": {"name": "Kitchen"}}])"});
    Result<json> r = poll();
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> targets;
    for (const Recorded& rep : service.reports()) targets.push_back(rep.target);
    // The space, slash and question mark are percent-encoded, so the text id stays one segment.
    // The 11-digit number is kept whole, beyond 32 bits.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/print-jobs/null", "/api/print-jobs/A%207%2Fx%3Fy",
                                                 "/api/print-jobs/12345678901", "/api/print-jobs/true"}));
    // The result keeps the id as the service sent it, not its encoded form.
    EXPECT_EQ(r.value()["processed_jobs"][1]["job_id"], "A 7/x?y");
}

TEST_F(PollTest, DotTextIdsStayOneSegmentAndAnEmptyTextIdIsNotReported) {
    struct Case {
        std::string id;
        std::optional<std::string> target;  // none: not reported
    };
    // Each dot is encoded as %2E. Otherwise a URL parser would treat "." and ".." as dot segments
    // and remove them, and the report would reach another path. An empty text id is not reported.
    const std::vector<Case> cases = {
        {".", "/api/print-jobs/%2E"},         {"..", "/api/print-jobs/%2E%2E"},
        {"...", "/api/print-jobs/%2E%2E%2E"}, {"a.b", "/api/print-jobs/a%2Eb"},
        {"../x", "/api/print-jobs/%2E%2E%2Fx"}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("id \"" + c.id + "\"");
        clear_logs_for_testing();
        ConfigHome case_home;  // a journal of its own (a port may come round again)
        case_home.write_config(kKitchenConfig);
        FakeService svc;
        svc.set_queue({200, json::array({{{"id", c.id}, {"image_path", "Soup"}, {"printer", {{"name", "Kitchen"}}}}}).dump()});
        jobs::PollOptions options{engine.engine(), 500ms, 1000ms};
        Result<json> r = jobs::poll_print_jobs(svc.base_url(), "venue-key", options);
        ASSERT_TRUE(r.ok()) << r.error();
        // Even the empty id prints and counts as done; only its report is left out.
        EXPECT_EQ(r.value()["processed_jobs"][0]["job_id"], c.id);
        EXPECT_EQ(r.value()["processed_jobs"][0]["status"], "done");
        std::vector<std::string> targets;
        for (const Recorded& rep : svc.reports()) targets.push_back(rep.target);
        const auto logged = log_messages();
        if (c.target) {
            EXPECT_EQ(targets, std::vector<std::string>{*c.target});
            // The log names the very path the request went to.
            EXPECT_TRUE(in_order(logged, {"Updating job status to 'done' at: " + svc.base_url() + *c.target,
                                          "✅ Job status updated to 'done'"}));
        } else {
            EXPECT_TRUE(targets.empty());
            EXPECT_TRUE(in_order(logged, {"✅ Print completed successfully!",
                                          "⚠️ Job has an empty id; its status is not reported"}));
            // No "Updating job status" line at all for the empty id, so the warning is the only
            // trace of the missing report.
            EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                    [](const std::string& l) { return l.starts_with("Updating job status"); }),
                      0);
        }
    }
}

TEST_F(PollTest, ConfigurationThatIsNotUtf8IsRefusedByThePageAndThePollAlike) {
    // The mapped printer name contains a byte that is not valid UTF-8.
    home.write_config("{\"domainUrl\": \"\", \"key\": \"\", \"printerMappings\": {\"Kitchen\": \"POS\xFF\"}}");
    const std::string path = (home.config_dir() / "config.json").string();
    Result<nlohmann::ordered_json> page = get_config(path);
    ASSERT_FALSE(page.ok());
    // The settings page's reader rejects the file with this exact text.
    EXPECT_EQ(page.error(), "stream did not contain valid UTF-8");

    const std::string out = poll_one_unmapped_job();
    // The poll prints the raw content as empty and treats the file as having no mappings, so its
    // job is skipped and nothing prints.
    EXPECT_NE(out.find("📄 Raw config file content: \n"), std::string::npos) << out;
    EXPECT_TRUE(engine.steps().empty());
}

TEST_F(PollTest, FailedPrintOnAPrinterThatIsGoneIsLeftForTheNextPoll) {
    struct Case {
        std::string payload;
        std::string line;
        bool reported;
    };
    // "gone:" fails the print and the follow-up check finds the printer absent. "lost:" fails it
    // and the check cannot run. "fail:" fails it while the printer stays. Only the last is
    // reported; the other two wait for the next poll.
    const std::vector<Case> cases = {
        {"gone:lp: unable to connect", "⚠️ Printer 'POS80' is not available: job not reported, the next poll tries it again",
         false},
        {"lost:lp: unable to connect",
         std::string("⚠️ Printer 'POS80' could not be checked (") + FakeEngine::kBrokenCheckText +
             "): job not reported, the next poll tries it again",
         false},
        {"fail:paper jam", "✅ Successfully sent error to API", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        clear_logs_for_testing();
        ConfigHome case_home;  // a journal of its own (a port may come round again)
        case_home.write_config(kKitchenConfig);
        FakeEngine eng;
        FakeService svc;
        svc.set_queue({200, json::array({{{"id", 3}, {"image_path", c.payload}, {"printer", {{"name", "Kitchen"}}}}}).dump()});
        jobs::PollOptions options{eng.engine(), 500ms, 1000ms};
        Result<json> r = jobs::poll_print_jobs(svc.base_url(), "venue-key", options);
        ASSERT_TRUE(r.ok()) << r.error();
        // All three prefixes are 5 characters, so substr(5) is the error text. "gone:lp: unable to
        // connect" gives "lp: unable to connect".
        EXPECT_EQ(r.value()["processed_jobs"][0].dump(),
                  json({{"error", c.payload.substr(5)}, {"job_id", 3}, {"payload", c.payload}, {"printer_name", "POS80"},
                        {"status", "failed"}})
                      .dump());
        EXPECT_EQ(r.value()["failed_jobs"], 1);
        EXPECT_TRUE(in_order(log_messages(), {"❌ Print failed: " + c.payload.substr(5), c.line}));
        EXPECT_EQ(svc.reports().size(), c.reported ? 1u : 0u);
        // Asked once by validation and once more after the failed print.
        EXPECT_EQ(eng.availability_checks(), (std::vector<std::string>{"POS80", "POS80"}));
    }
}

TEST_F(PollTest, UndeliveredDoneReportIsSentAgainInsteadOfPrintingAgain) {
    home.write_config(kKitchenConfig);
    // The same list is handed out by two services to test what the journal keys on.
    const std::string jobs_42 = R"([{"id": 42, "image_path": "Soup", "printer": {"name": "Kitchen"}}])";
    service.set_queue({200, jobs_42});
    service.set_reports({500, "down", "text/plain"});
    // The journal file sits in the configuration folder under its fixed name.
    const std::string file = (home.config_dir() / std::string(jobs::kJournalFileName)).string();

    Result<json> first = poll();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value()["successful_jobs"], 1);
    // Tried once in the poll that printed it, not again in the same poll.
    ASSERT_EQ(service.reports().size(), 1u);
    const json done = json::parse(service.reports()[0].body);
    // All a later run needs is in the file: a journal opened anew on it.
    {
        // A new journal object on the same file proves the owed entry was written to disk, with
        // the first print's printer and time, and in the printed state.
        jobs::JobJournal reopened(file);
        const std::vector<jobs::JournalEntry> owed = reopened.owed(service.base_url()).value();
        ASSERT_EQ(owed.size(), 1u);
        EXPECT_EQ(owed[0].id, "42");
        EXPECT_EQ(owed[0].printer, "POS80");
        EXPECT_EQ(owed[0].printed_at, done["printed_at"]);
        EXPECT_EQ(owed[0].state, jobs::JournalState::printed);
    }

    // Another service's job 42 is another order: it prints.
    {
        FakeService other;
        other.set_queue({200, jobs_42});
        // Job 42 from another address is a different order and prints, giving two engine steps.
        Result<json> r = poll(other.base_url());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value()["successful_jobs"], 1);
        EXPECT_EQ(engine.steps().size(), 2u);
    }

    // The first service hands job 42 out again and now takes the report.
    service.set_reports({204, ""});
    clear_logs_for_testing();
    Result<json> again = poll();
    ASSERT_TRUE(again.ok()) << again.error();
    // Job 42 is skipped with this reason instead of being printed, and the engine step count stays
    // at 2.
    EXPECT_EQ(again.value()["processed_jobs"].dump(),
              R"([{"job_id":42,"reason":"Printed before; 'done' report sent again","status":"skipped"}])");
    EXPECT_EQ(engine.steps().size(), 2u);
    const auto reports = service.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].target, "/api/print-jobs/42");
    // The resent body repeats the first report's body byte for byte, so the first printed_at and
    // printer are kept.
    EXPECT_EQ(reports[1].body, reports[0].body);  // the first print's time and printer
    EXPECT_TRUE(in_order(log_messages(),
                         {"Validating job 1 of 1",
                          "🔁 Job 42 was printed before; sending its 'done' report again instead of printing it",
                          "Updating job status to 'done' at: " + service.base_url() + "/api/print-jobs/42",
                          "✅ Job status updated to 'done'"}));
    // Once the service takes the report, nothing is owed for this service any more.
    EXPECT_TRUE(jobs::JobJournal(file).owed(service.base_url()).value().empty());

    // Handed out again by a pull that began after the service took the
    // report: the service asks for it once more, and it prints. (A list
    // pulled before the report was taken is the journal's own test.)
    Result<json> later = poll();
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later.value()["successful_jobs"], 1);
    EXPECT_EQ(engine.steps().size(), 3u);
}

// Jobs are known by the report they reach: one order whichever form of the
// address or the id the service used. A job without an id, or with a null
// one, has no entry and prints each time it is handed out; an id repeated in
// one list prints once.
TEST_F(PollTest, JobsAreKnownByTheirReportAndARepeatInOneListPrintsOnce) {
    home.write_config(kKitchenConfig);
    // Every report fails in this poll, so each job with an id stays owed for the second poll
    // below.
    service.set_reports({500, ""});
    service.set_queue({200, R"([
        {"id": 1, "image_path": "first ticket of 1", "printer": {"name": "Kitchen"}},
        {"id": 1, "image_path": "second ticket of 1", "printer": {"name": "Kitchen"}},
        {"id": null, "image_path": "null A", "printer": {"name": "Kitchen"}},
        {"id": null, "image_path": "null B", "printer": {"name": "Kitchen"}},
        {"image_path": "no id", "printer": {"name": "Kitchen"}}])"});
    const std::string loopback = service.base_url();
    ASSERT_NE(loopback.find("127.0.0.1"), std::string::npos);
    Result<json> r = poll(loopback + "/");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> printed;
    for (const auto& step : engine.steps()) printed.push_back(step.payload);
    // The second "id 1" entry does not print; both null-id jobs and the job without an id do.
    EXPECT_EQ(printed, (std::vector<std::string>{"first ticket of 1", "null A", "null B", "no id"}));
    std::vector<std::string> skipped;
    for (const json& result : r.value()["processed_jobs"]) {
        if (result["status"] == "skipped") skipped.push_back(result.dump());
    }
    // Only the repeated id 1 is skipped. Its reason points to its first entry in the list.
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           R"({"job_id":1,"reason":"Repeated in this list; printed once under its first entry","status":"skipped"})"}));
    EXPECT_TRUE(contains(log_messages(), "⏭️ Job 1: Repeated in this list; printed once under its first entry"));
    std::vector<std::string> targets;
    for (const auto& report : service.reports()) targets.push_back(report.target);
    // Null ids are reported under the path "null" once per hand-out. The job without an id sends
    // nothing, and id 1 sends one report.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/print-jobs/1", "/api/print-jobs/null", "/api/print-jobs/null"}));

    // The same service by another loopback name, the id as text: printed
    // before. The null-id jobs print again, as each hand-out asks.
    service.set_reports({204, ""});
    service.set_queue({200, R"([
        {"id": "1", "image_path": "first ticket of 1", "printer": {"name": "Kitchen"}},
        {"id": null, "image_path": "null A", "printer": {"name": "Kitchen"}}])"});
    std::string localhost = loopback;
    localhost.replace(localhost.find("127.0.0.1"), 9, "localhost");
    Result<json> again = poll(localhost);
    ASSERT_TRUE(again.ok()) << again.error();
    // The text id "1" at the other loopback name matches the owed entry for the number 1, so it is
    // skipped and resent rather than printed.
    EXPECT_EQ(again.value()["processed_jobs"][0].dump(),
              R"({"job_id":"1","reason":"Printed before; 'done' report sent again","status":"skipped"})");
    printed.clear();
    for (const auto& step : engine.steps()) printed.push_back(step.payload);
    // Only "null A" prints again, appended as the fifth step.
    EXPECT_EQ(printed, (std::vector<std::string>{"first ticket of 1", "null A", "null B", "no id", "null A"}));
}

// Owed "done" reports go again only after a pull the service answered: a
// refused key or a server error would refuse them too.
TEST_F(PollTest, OwedReportsFollowOnlyAnAnsweredPull) {
    home.write_config(kKitchenConfig);
    service.set_reports({500, ""});
    service.set_queue({200, R"([{"id": 5, "image_path": "Soup", "printer": {"name": "Kitchen"}}])"});
    // The first poll prints job 5, and its report fails with 500, so the report stays owed.
    ASSERT_TRUE(poll().ok());
    ASSERT_EQ(service.reports().size(), 1u);
    service.set_reports({204, ""});
    // With reports now accepted, pulls answered 401, 500 or 503 still send no owed report. The
    // poll's result is ignored here; its reply forms are checked in the reply table.
    for (int status : {401, 500, 503}) {
        SCOPED_TRACE(status);
        service.set_queue({status, "{}"});
        (void)poll();
        EXPECT_EQ(service.reports().size(), 1u);
    }
    // An answered pull with no jobs, status 204, is enough to send the owed report for job 5.
    service.set_queue({204, ""});
    ASSERT_TRUE(poll().ok());
    ASSERT_EQ(service.reports().size(), 2u);
    EXPECT_EQ(service.reports()[1].target, "/api/print-jobs/5");
}

TEST_F(PollTest, DoneReportsOwedByAnEarlierVersionAreImportedOnceAndSentWithTheirFirstTimeAndPrinter) {
    home.write_config(kKitchenConfig);
    // As an earlier version left it: job 42 of this service printed on Bar80,
    // and more owed reports than that version could keep.
    json old = json::array({{{"id", "42"},
                             {"printed_at", "2026-12-14T09:30:00+00:00"},
                             {"printer", "Bar80"},
                             {"remembered_at", mirevale::unix_seconds_now() - 3600},
                             {"service", service.base_url()}}});
    for (int i = 0; i < 350; ++i) {
        old.push_back({{"id", std::to_string(1000 + i)},
                       {"printed_at", "2026-12-14T09:00:00+00:00"},
                       {"printer", "POS80"},
                       {"remembered_at", mirevale::unix_seconds_now() - 7200},
                       {"service", "https://other.example"}});
    }
    // The old file sits beside the configuration, under its fixed name.
    const auto old_file = home.config_dir() / std::string(jobs::kPendingReportsFileName);
    write_file(old_file, old.dump());
    service.set_queue({200, R"([{"id": 42, "image_path": "Soup", "printer": {"name": "Kitchen"}},
                                {"id": 43, "image_path": "Tea", "printer": {"name": "Kitchen"}}])"});
    Result<json> r = poll();
    ASSERT_TRUE(r.ok()) << r.error();
    // Job 42 is skipped because the imported entry marks it as printed, and only job 43 prints.
    EXPECT_EQ(r.value()["message"], "Processed 2 jobs: 1 successful, 0 failed, 1 skipped");
    ASSERT_EQ(engine.steps().size(), 1u);
    EXPECT_EQ(engine.steps()[0].payload, "Tea");
    const auto reports = service.reports();
    ASSERT_EQ(reports.size(), 2u);
    // The new order's report first; the owed one after the new jobs.
    EXPECT_EQ(reports[0].target, "/api/print-jobs/43");
    // The new job's report goes first and the owed one after the new jobs. The owed report is sent
    // with the imported time and Bar80, not the printer this poll would choose.
    EXPECT_EQ(reports[1].target, "/api/print-jobs/42");
    EXPECT_EQ(reports[1].body, R"({"printed_at":"2026-12-14T09:30:00+00:00","printer":"Bar80","status":"done"})");

    // After the import the old file is gone, and the 350 entries for the other service remain owed
    // in the journal. The log counts 351 moved in all.
    EXPECT_FALSE(std::filesystem::exists(old_file));
    const std::string file = (home.config_dir() / std::string(jobs::kJournalFileName)).string();
    EXPECT_EQ(jobs::JobJournal(file).owed("https://other.example").value().size(), 350u);
    EXPECT_TRUE(contains(log_messages(), "📒 Moved 351 owed 'done' reports from " + old_file.string() +
                                             " into the job journal"));
}

TEST_F(PollTest, SecondPollWhileOneRunsIsRefusedAtOnce) {
    home.write_config(kKitchenConfig);
    service.set_queue({200, R"([{"id": 1, "image_path": "Soup", "printer": {"name": "Kitchen"}},
                                {"id": 2, "image_path": "Tea", "printer": {"name": "Kitchen"}}])"});
    // The service holds the pull until release(), so the first poll is still running when the
    // second starts.
    service.hold_queue();
    // Result needs a value before the thread writes it. The runner thread sets it and this thread
    // reads it only after join().
    Result<json> first = Error{"not run"};
    std::thread runner([&] { first = poll(); });
    // Waits up to 500 × 10 ms = 5 s for the held pull to arrive, so the second poll really
    // overlaps the first.
    for (int i = 0; i < 500 && service.pulls() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.pulls(), 1);

    Result<json> second = poll();
    ASSERT_FALSE(second.ok());
    // Refused at once with the busy text, and the service still counts one pull.
    EXPECT_EQ(second.error(), jobs::kPollBusyText);
    EXPECT_EQ(service.pulls(), 1);  // the refused poll sent nothing

    service.release();
    runner.join();
    ASSERT_TRUE(first.ok()) << first.error();
    // The first poll finishes normally after the refusal and prints both jobs.
    EXPECT_EQ(first.value()["successful_jobs"], 2);
    EXPECT_EQ(engine.steps().size(), 2u);

    // The slot is free again once the poll has answered.
    service.set_queue({204, ""});
    // The slot is free again once the first poll returns, so a new poll succeeds.
    EXPECT_TRUE(poll().ok());
}

TEST_F(PollTest, KeyWithControlCharactersIsRefusedBeforeSending) {
    // A CR LF pair ends a header line in HTTP/1.1. The key is refused before any request, so the
    // service records none.
    Result<json> r = poll(service.base_url(), "abc\r\nX-Injected: 1");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("not a valid header value"), std::string::npos) << r.error();
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PollTest, KeyIsNotSentToAnotherOriginAfterARedirect) {
    FakeService other;
    other.set_queue({204, ""});
    TestServer redirector;
    const std::string target = other.base_url() + "/api/print-jobs/pull-multiple";
    // The redirector answers the pull with a redirect to another server's address, and that server
    // answers 204.
    redirector.server().Get("/api/print-jobs/pull-multiple",
                            [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
    redirector.start();
    Result<json> r = poll(redirector.base_url());
    ASSERT_TRUE(r.ok()) << r.error();
    // The poll follows the redirect and replies as the other server answered.
    EXPECT_EQ(without_timestamp(r.value()), R"({"message":"No jobs pending","status":204})");
    const auto requests = other.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request reaching the other origin carries no key at all.
    EXPECT_FALSE(requests[0].key.has_value());
}

// A server that promises more body than it sends, then hangs up.
class TruncatingServer {
public:
    TruncatingServer() {
        // Port 0, left by the zeroed address, lets the system choose a free port, which
        // getsockname reads back after bind.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("truncating server: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        // Serves one connection: it reads the request once and sends a head that promises 500
        // bytes. It then sends only a few bytes of a list and closes.
        thread_ = std::thread([this] {
            int client = ::accept(fd_, nullptr, nullptr);
            // accept fails when the destructor shuts the socket down before any client came, and
            // the thread then ends.
            if (client < 0) return;
            char buf[4096];
            (void)::recv(client, buf, sizeof buf, 0);
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n[{\"id\": 1";
            (void)::send(client, head.data(), head.size(), 0);
            ::close(client);
        });
    }
    ~TruncatingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // Loopback address with the port the system chose.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(PollTest, BodyThatCannotBeReadWholeRejectsThePoll) {
    TruncatingServer server;
    Result<json> r = poll(server.base_url());
    ASSERT_FALSE(r.ok()) << r.value().dump();
    EXPECT_FALSE(r.error().empty());
    // The short body is a transport error, not a parse error, so the poll never tries to parse the
    // partial list.
    EXPECT_EQ(r.error().find("Failed to parse response"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace mirevale::testing
