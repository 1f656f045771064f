// Whole polls through the real printing engine into the private CUPS server's
// capture queues, against a loopback service: the bytes each queue receives,
// the drawer pulses, the status reports and the summary.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "../cups/capture.h"
#include "config/log.h"
#include "fake_service.h"
#include "jobs/poll.h"
#include "jobs/server_printers.h"
#include "printing/image.h"
#include "printing/raster.h"
#include "printing/text_print.h"

namespace mirevale::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The fixture folder the FakeService serves, and also the source of the bytes the tests expect.
const std::string kData = std::string(MIREVALE_TEST_DATA_DIR) + "/data";
// The exact bytes the tests expect a queue to receive for the drawer pulse that follows a print
// when the config has "drawerPin": true.
const std::string kPulsePin1 = "\x1B\x70\x01\x19\xFA";

// Turns captured bytes into a string, so whole jobs compare with == and show readably in failures.
std::string bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What the thermal image path sends for the fixture image.
std::string expected_raster(const std::string& file) {
    // Builds the expected raster with the same decode, to_rgb8, monochrome and ESC/POS steps the
    // engine uses, so the test pins the route a PNG takes rather than a stored byte file. EXPECT
    // is used rather than ASSERT because the function returns a value.
    const std::string png = read_file(file);
    auto decoded = printing::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    EXPECT_TRUE(decoded.ok());
    auto bitmap = printing::convert_image_to_monochrome(printing::to_rgb8(decoded.value()));
    auto job = printing::convert_bitmap_to_esc_pos(bitmap);
    EXPECT_TRUE(job.ok());
    return bytes_text(job.value());
}

// Keeps only each captured job's data, in capture order, so a whole queue compares as one vector.
std::vector<std::string> datas(const std::vector<CapturedJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.data);
    return out;
}

// The real print engine with a 10 s limit and the engine's own step limit. Tests that replace an
// engine hook start from a copy of this.
jobs::PollOptions real_options() { return {jobs::real_print_engine(), 10s, jobs::kPrintStepLimit}; }

class EndToEndTest : public ::testing::Test {
protected:
    // Each test needs the private CUPS server. The logs are cleared so that log_messages counts
    // only this test's lines.
    void SetUp() override {
        ASSERT_TRUE(cups_server_ready());
        clear_logs_for_testing();
        service.serve_files(kData);
    }

    ConfigHome home;
    FakeService service;
};

TEST_F(EndToEndTest, MixedJobsReachTheirQueuesAndAreReported) {
    // The mappings cover an object with isThermal, plain strings, and "Ghost", which no CUPS queue
    // has. "Unknown" has no mapping at all.
    home.write_config(R"({"domainUrl": "", "key": "", "printerName": "POS80",
        "printerMappings": {"Kitchen": {"printerName": "Kitchen", "isThermal": true}, "Receipt": "POS80",
                            "Office": "Bar", "Ghosty": "Ghost"},
        "openDrawerAfterPrint": true, "drawerPin": true})");
    const std::string base = service.base_url();
    const std::string text = "Table 4: 2x Soup\n1x Bread";
    service.set_queue(
        {200,
         json::array({
                         {{"id", 101}, {"image_path", text}, {"printer", {{"name", "Kitchen"}}}},
                         {{"id", 102}, {"image_path", base + "/files/logo.png"}, {"printer", {{"name", "Receipt"}}}},
                         {{"id", 103}, {"image_path", base + "/files/menu.pdf"}, {"printer", {{"name", "Office"}}}},
                         {{"id", 104}, {"image_path", "Soup"}, {"printer", {{"name", "Unknown"}}}},
                         {{"id", 105}, {"image_path", "Soup"}, {"printer", {{"name", "Ghosty"}}}},
                         {{"id", 106}, {"image_path", base + "/files/missing.png"}, {"printer", {{"name", "Receipt"}}}},
                     })
             .dump()});
    CaptureWatch watch;
    // Six jobs are expected: text to Kitchen, the logo to POS80, the PDF to Bar, one unmapped job
    // skipped, one job for a missing queue, and one job whose image download fails.
    Result<json> r = jobs::poll_print_jobs(base, "venue-key", real_options());
    ASSERT_TRUE(r.ok()) << r.error();

    // The failed download's error is the image route's own; it is reported as it is.
    const json& results = r.value()["processed_jobs"];
    ASSERT_EQ(results.size(), 6u);
    // processed_jobs is not in id order. The expected dump below lists 104 and 105 first, then
    // 101, 102, 106 and 103, so index 4 is job 106, the missing image.
    const std::string download_error = results[4].value("error", "");
    EXPECT_TRUE(download_error.starts_with("Failed to download image: ")) << download_error;

    json summary = r.value();
    ASSERT_TRUE(summary.contains("timestamp"));
    // The timestamp changes with each run, so it is removed before the whole summary is compared
    // as text.
    summary.erase("timestamp");
    // text holds a newline at index 16 ("Table 4: 2x Soup" is 16 characters long), and replace
    // swaps it for the two characters \n, as dump escapes it. payload_length is the payload's
    // size: 16 + 1 + 8 = 25 for the text, and the URL's length for the image and the PDF.
    EXPECT_EQ(
        summary.dump(),
        R"({"failed_jobs":2,"message":"Processed 6 jobs: 3 successful, 2 failed, 1 skipped","processed_jobs":[)"
        R"({"job_id":104,"payload":"Soup","reason":"Empty mapping for API printer: Unknown",)"
        R"("server_printer":"Unknown","status":"skipped"},)"
        R"({"error":"Printer 'Ghost' is not available","job_id":105,"payload":"Soup","printer_name":"Ghost","status":"failed"},)"
        R"({"job_id":101,"payload":")" +
            json(text).get<std::string>().replace(16, 1, "\\n") +
            R"(","payload_length":25,"printer_name":"Kitchen","status":"done"},)"
            R"({"job_id":102,"payload":")" +
            base + R"(/files/logo.png","payload_length":)" + std::to_string((base + "/files/logo.png").size()) +
            R"(,"printer_name":"POS80","status":"done"},)"
            R"({"error":)" +
            json(download_error).dump() + R"(,"job_id":106,"payload":")" + base +
            R"(/files/missing.png","printer_name":"POS80","status":"failed"},)"
            R"({"job_id":103,"payload":")" +
            base + R"(/files/menu.pdf","payload_length":)" + std::to_string((base + "/files/menu.pdf").size()) +
            R"(,"printer_name":"Bar","status":"done"}],"skipped_jobs":1,"status":200,"successful_jobs":3,"total_jobs":6})");

    // Each good print is followed by one drawer pulse on the same printer; the failed job gets none.
    // A marker behind them on each queue shows that nothing more arrives.
    EXPECT_EQ(datas(watch.settled("Kitchen")),
              (std::vector<std::string>{bytes_text(printing::build_text_job(text)), kPulsePin1}));
    // POS80 receives the logo as a raster built from the PNG, and Bar receives the PDF file's
    // bytes unchanged.
    EXPECT_EQ(datas(watch.settled("POS80")),
              (std::vector<std::string>{expected_raster(kData + "/logo.png"), kPulsePin1}));
    EXPECT_EQ(datas(watch.settled("Bar")), (std::vector<std::string>{read_file(kData + "/menu.pdf"), kPulsePin1}));

    // Reports for the printed and failed jobs only, in printing order.
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    // A report with printed_at gets it checked against the UTC pattern, which allows 3, 6 or 9
    // fraction digits, and then replaced by "T" so the rest compares exactly.
    std::vector<std::string> reports;
    for (const Recorded& rep : service.reports()) {
        EXPECT_EQ(rep.key, "venue-key");
        EXPECT_EQ(rep.content_type, "application/json");
        json body = json::parse(rep.body);
        if (body.contains("printed_at")) {
            EXPECT_TRUE(std::regex_match(body["printed_at"].get<std::string>(), stamp)) << rep.body;
            body["printed_at"] = "T";
        }
        reports.push_back(rep.target + " " + body.dump());
    }
    // Only printed jobs and the failed download are reported, in printing order. The skipped 104
    // and the unavailable-printer 105 send nothing.
    EXPECT_EQ(reports, (std::vector<std::string>{
                           R"(/api/print-jobs/101 {"printed_at":"T","printer":"Kitchen","status":"done"})",
                           R"(/api/print-jobs/102 {"printed_at":"T","printer":"POS80","status":"done"})",
                           "/api/print-jobs/106 " + json{{"error", download_error}, {"status", "failed"}}.dump(),
                           R"(/api/print-jobs/103 {"printed_at":"T","printer":"Bar","status":"done"})",
                       }));
}

TEST_F(EndToEndTest, OverlappingPollIsRefusedAndNothingPrintsTwice) {
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "Kitchen"}})");
    service.set_queue({200, R"([{"id": 1, "image_path": "Soup one", "printer": {"name": "Kitchen"}},
                                {"id": 2, "image_path": "Soup two", "printer": {"name": "Kitchen"}}])"});
    // The service holds back its reply to the queue request, so the first poll stays in progress
    // while the second one is tried.
    service.hold_queue();
    CaptureWatch watch;
    // Starts as an error so that first is not ok unless the runner thread assigned it.
    Result<json> first = Error{"not run"};
    std::thread runner([&] { first = jobs::poll_print_jobs(service.base_url(), "k", real_options()); });
    // Waits up to 5 s for the held poll to reach the service.
    for (int i = 0; i < 500 && service.pulls() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service.pulls(), 1);

    // Made while the first poll is still held, so it must be refused with the busy text.
    Result<json> second = jobs::poll_print_jobs(service.base_url(), "k", real_options());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), jobs::kPollBusyText);

    service.release();
    runner.join();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value()["successful_jobs"], 2);
    // Each ticket once, and nothing behind them: the refused poll printed nothing.
    EXPECT_EQ(datas(watch.settled("Kitchen")),
              (std::vector<std::string>{bytes_text(printing::build_text_job("Soup one")),
                                        bytes_text(printing::build_text_job("Soup two"))}));
    // Still one pull, so the refused poll never asked the service for jobs.
    EXPECT_EQ(service.pulls(), 1);
}

// A stopped (disabled) queue keeps a ticket while lp answers success: the
// order fails as for a printer that is not there, stays unreported (the
// service hands it out again), is logged once however many polls meet it, and
// prints once when the queue is started again.
TEST_F(EndToEndTest, AStoppedQueueFailsTheOrderUnreportedAndPrintsItOnceStarted) {
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "Kitchen"},
        "openDrawerAfterPrint": true, "drawerPin": true})");
    const std::string text = "Table 9: 1x Stew";
    const json order = {{"id", 301}, {"image_path", text}, {"printer", {{"name", "Kitchen"}}}};
    service.set_queue({200, json::array({order}).dump()});
    CaptureWatch watch;
    StoppedQueue kitchen("Kitchen");
    ASSERT_TRUE(kitchen.stopped());

    const std::string unavailable = "Printer 'Kitchen' is not available";
    // Three polls meet the same stopped queue. Each must list the failure, and the stdout captures
    // only keep the engine's printing out of the test output.
    for (int poll = 1; poll <= 3; ++poll) {
        SCOPED_TRACE("poll " + std::to_string(poll));
        ::testing::internal::CaptureStdout();
        Result<json> r = jobs::poll_print_jobs(service.base_url(), "k", real_options());
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok()) << r.error();
        // Every reply lists the failure (the page's box needs it each time).
        EXPECT_EQ(r.value()["processed_jobs"].dump(), json::array({{{"error", unavailable},
                                                                    {"job_id", 301},
                                                                    {"payload", text},
                                                                    {"printer_name", "Kitchen"},
                                                                    {"status", "failed"}}})
                                                          .dump());
        EXPECT_EQ(r.value()["successful_jobs"], 0);
        EXPECT_EQ(r.value()["failed_jobs"], 1);
    }
    EXPECT_EQ(service.pulls(), 3);
    EXPECT_TRUE(service.reports().empty());
    const auto logged = log_messages();
    // The unavailable message must be logged once across all three polls, not once per poll.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), unavailable), 1);

    // Nothing of the order (nor a drawer pulse) waits in the queue.
    ASSERT_TRUE(kitchen.start());
    // After the start, nothing arrives, so the three failed polls left no job and no drawer pulse
    // waiting in the queue.
    EXPECT_TRUE(watch.settled("Kitchen").empty());

    ::testing::internal::CaptureStdout();
    Result<json> printed = jobs::poll_print_jobs(service.base_url(), "k", real_options());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(printed.ok()) << printed.error();
    EXPECT_EQ(printed.value()["successful_jobs"], 1);
    // Reported done, the service hands it out no more.
    service.set_queue({200, "[]"});
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(jobs::poll_print_jobs(service.base_url(), "k", real_options()).ok());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(datas(watch.settled("Kitchen")),
              (std::vector<std::string>{bytes_text(printing::build_text_job(text)), kPulsePin1}));
    const auto reports = service.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].target, "/api/print-jobs/301");
    EXPECT_EQ(json::parse(reports[0].body).at("status"), "done");
}

// The private server's log of requests (every one, with its operation), as
// lines written since the object was made.
class RequestLog {
public:
    // CUPS_SERVER is <root>/cups/cups.sock, so the log is <root>/cups/log/access_log. The lines
    // present at construction are counted and skipped by since().
    RequestLog() : file_(std::filesystem::path(std::getenv("CUPS_SERVER")).parent_path() / "log" / "access_log") {
        skip_ = lines().size();
    }
    // The file is read in full on each call. If it now has fewer lines than were skipped, min
    // makes the result empty rather than reading past the end.
    std::vector<std::string> since() const {
        std::vector<std::string> all = lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip_, all.size())), all.end()};
    }

private:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // A missing log counts as empty.
        std::istringstream in(std::filesystem::exists(file_) ? read_file(file_) : std::string());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::filesystem::path file_;
    std::size_t skip_ = 0;
};

// The space after the queue name keeps "Kitchen" from also matching a queue such as "Kitchen2".
// The operation name must also appear on the line.
bool asks_state_of(const std::string& line, const std::string& queue) {
    return line.find("\"POST /printers/" + queue + " ") != std::string::npos &&
           line.find(" Get-Printer-Attributes ") != std::string::npos;
}

// One question for the whole poll before any job reaches the spooler; after
// that, one per held job just before its release, and no tool for any of it.
TEST_F(EndToEndTest, APollOfTwentyOrdersAsksItsPrinterOnceBeforePrinting) {
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "Kitchen"}})");
    json queue = json::array();
    std::vector<std::string> expected;
    for (int id = 1; id <= 20; ++id) {
        const std::string text = "Order " + std::to_string(id) + ": 1x Soup";
        queue.push_back({{"id", 400 + id}, {"image_path", text}, {"printer", {{"name", "Kitchen"}}}});
        expected.push_back(bytes_text(printing::build_text_job(text)));
    }
    service.set_queue({200, queue.dump()});
    CaptureWatch watch;
    RequestLog log;

    ::testing::internal::CaptureStdout();
    Result<json> r = jobs::poll_print_jobs(service.base_url(), "k", real_options());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<std::string> lines = log.since();
    EXPECT_EQ(r.value()["successful_jobs"], 20);
    EXPECT_EQ(datas(watch.settled("Kitchen")), expected);

    // lp itself asks the queue once before each job it makes (Create-Job):
    // those are lp's, not the program's.
    const auto makes_job = [](const std::string& line) { return line.find(" Create-Job ") != std::string::npos; };
    const auto first_job = std::find_if(lines.begin(), lines.end(), makes_job);
    ASSERT_NE(first_job, lines.end());
    // Subtracts one attribute request per Create-Job, since lp makes that request itself. For
    // example, a slice with 2 attribute requests and 1 Create-Job counts 1 asked by the program.
    const auto asked = [&](auto from, auto to) {
        return std::count_if(from, to, [](const std::string& line) { return asks_state_of(line, "Kitchen"); }) -
               std::count_if(from, to, makes_job);
    };
    // Up to and with the first job made.
    EXPECT_EQ(asked(lines.begin(), first_job + 1), 1);
    // Over the whole poll, one question before printing plus one per held job before its release
    // gives 21 for twenty orders. The earlier check shows the first of them came before any job
    // was made.
    EXPECT_EQ(asked(lines.begin(), lines.end()), 1 + 20);
}

// The queue is stopped after the poll asked it and after the job was held:
// the job is withdrawn, not released into the stopped queue, the order fails
// unreported, and the next poll after the start prints it once.
TEST_F(EndToEndTest, AQueueStoppedBeforeTheReleaseFailsTheOrderUnreportedAndPrintsItOnceStarted) {
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "Kitchen"}})");
    const std::string text = "Table 7: 1x Pie";
    service.set_queue(
        {200, json::array({{{"id", 501}, {"image_path", text}, {"printer", {{"name", "Kitchen"}}}}}).dump()});
    CaptureWatch watch;
    // Declared outside the hook so the queue object outlives the poll and the test can start the
    // queue later.
    std::optional<StoppedQueue> kitchen;
    jobs::PollOptions options = real_options();
    // The original step is copied before the replacement, so the wrapper calls the real engine and
    // not itself.
    auto real_step = options.engine.run_print_step;
    options.engine.run_print_step = [&kitchen, real_step](jobs::PayloadKind kind, const std::string& payload,
                                                          const std::string& printer, std::chrono::milliseconds limit,
                                                          const printing::StepJournalHooks& hooks) {
        printing::StepJournalHooks stopping = hooks;
        // Stops Kitchen the first time a job is held, and only then, because emplace runs only
        // while kitchen is empty. It then defers to the engine's own hook, or answers applied when
        // there is none.
        stopping.held = [&kitchen, held = hooks.held](const std::string& id) {
            if (!kitchen) kitchen.emplace("Kitchen");
            return held ? held(id) : printing::JournalAnswer::applied;
        };
        return real_step(kind, payload, printer, limit, stopping);
    };

    ::testing::internal::CaptureStdout();
    Result<json> r = jobs::poll_print_jobs(service.base_url(), "k", options);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    // Confirms the hook ran, which means the job really was held before the queue stopped.
    ASSERT_TRUE(kitchen && kitchen->stopped());
    EXPECT_EQ(r.value()["successful_jobs"], 0);
    EXPECT_EQ(r.value()["failed_jobs"], 1);
    EXPECT_TRUE(service.reports().empty());
    const auto logged = log_messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "⚠️ Printer 'Kitchen' is not available: job not reported, the next poll tries it again"),
              logged.end());

    // Nothing of the order waits in the queue.
    ASSERT_TRUE(kitchen->start());
    EXPECT_TRUE(watch.settled("Kitchen").empty());

    ::testing::internal::CaptureStdout();
    Result<json> printed = jobs::poll_print_jobs(service.base_url(), "k", real_options());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(printed.ok()) << printed.error();
    EXPECT_EQ(printed.value()["successful_jobs"], 1);
    EXPECT_EQ(datas(watch.settled("Kitchen")), (std::vector<std::string>{bytes_text(printing::build_text_job(text))}));
    const auto reports = service.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json::parse(reports[0].body).at("status"), "done");
}

TEST_F(EndToEndTest, PrinterListMatchesAgainstTheCupsQueues) {
    // The service's "kitchen" is expected to match the Kitchen queue exactly and "Bar Counter" to
    // match Bar in part. mappedPrinters and printers must each hold two entries, both matching the
    // directPrint names.
    service.set_printers({200, R"([{"name": "kitchen", "printing_choice": "directPrint"},
                                   {"name": "Bar Counter", "printing_choice": "directPrint"},
                                   {"name": "Office", "printing_choice": "print"}])"});
    ::testing::internal::CaptureStdout();
    Result<json> r = jobs::fetch_printers(service.base_url(), "k", jobs::real_print_engine());
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    const json& locals = r.value()["localPrinters"];
    for (const char* q : {"POS80", "Kitchen", "Bar"}) {
        EXPECT_NE(std::find(locals.begin(), locals.end(), q), locals.end()) << q;
    }
    ASSERT_EQ(r.value()["mappedPrinters"].size(), 2u);
    EXPECT_EQ(r.value()["mappedPrinters"][0]["matchType"], "exact");
    EXPECT_EQ(r.value()["mappedPrinters"][0]["suggestedLocalPrinter"], "Kitchen");
    EXPECT_EQ(r.value()["mappedPrinters"][1]["matchType"], "partial");
    EXPECT_EQ(r.value()["mappedPrinters"][1]["suggestedLocalPrinter"], "Bar");
    EXPECT_EQ(r.value()["printers"].size(), 2u);
}

TEST_F(EndToEndTest, PrinterThatDisappearsAfterValidationFailsAndIsLeftForTheNextPoll) {
    // A throwaway queue the test deletes itself, so the suite's own queues stay in place.
    ASSERT_TRUE(cups_tool("lpadmin", {"-p", "Vanish", "-E", "-v", "capture:/Vanish"}).success());
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "Vanish"}})");
    service.set_queue({200, R"([{"id": 5, "image_path": "Soup", "printer": {"name": "Kitchen"}}])"});
    // The real check answers first; then the queue is removed before printing starts.
    jobs::PollOptions options = real_options();
    auto real_check = options.engine.check_availability;
    // The real check answers first, and then the queue is deleted. Validation therefore passes,
    // and printing meets a missing queue.
    options.engine.check_availability = [real_check](const std::string& printer) {
        Result<bool> answer = real_check(printer);
        cups_tool("lpadmin", {"-x", printer});
        return answer;
    };
    Result<json> r = jobs::poll_print_jobs(service.base_url(), "k", options);
    ASSERT_TRUE(r.ok()) << r.error();
    const json& result = r.value()["processed_jobs"][0];
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["printer_name"], "Vanish");
    EXPECT_FALSE(result["error"].get<std::string>().empty());
    // Not reported "failed": the service keeps it pending for the next poll.
    EXPECT_TRUE(service.reports().empty());
    const auto logged = log_messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "⚠️ Printer 'Vanish' is not available: job not reported, the next poll tries it again"),
              logged.end());
}

// scripts/job-server.py, the stand-in service of the whole-program tests, run
// as a child process; the poll must speak its protocol.
class JobServerProcess {
public:
    explicit JobServerProcess(const std::vector<std::string>& args) {
        int fds[2];
        // The child's stdout goes to the pipe's write end, and the child closes the read end. The
        // parent closes the write end after the spawn, so a child that exits before printing gives
        // the parent an end-of-file instead of a hang.
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> argv_text = {"python3",
                                              std::string(MIREVALE_TEST_DATA_DIR) + "/../../../scripts/job-server.py"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start the job server");
        }
        // The first line is the port; wait for it at most 10 seconds.
        std::string line;
        pollfd pfd{fds[0], POLLIN, 0};
        // Reads until a newline arrives, a poll wait of up to 10 s passes with no data, or read
        // reports end or error. The port is the text before the first newline.
        while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 10'000) > 0) {
            char buf[64];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (line.find('\n') == std::string::npos) throw std::runtime_error("job server printed no port");
        base_url_ = "http://127.0.0.1:" + line.substr(0, line.find('\n'));
    }
    // SIGTERM, then waitpid, so the child is gone and reaped before the next test. Copying is
    // deleted so that only one object signals and waits for the pid.
    ~JobServerProcess() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    JobServerProcess(const JobServerProcess&) = delete;
    JobServerProcess& operator=(const JobServerProcess&) = delete;
    const std::string& base_url() const { return base_url_; }

private:
    pid_t pid_ = -1;
    std::string base_url_;
};

TEST_F(EndToEndTest, PollAgainstTheWholeProgramJobServer) {
    TempDir dir;
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "Kitchen", "Front": "POS80"}})");
    // One job has a numeric id and one has the string id "B 8", so the poll must accept both kinds
    // the job server hands out.
    write_file(dir / "jobs.json", R"([{"id": 7, "image_path": "Soup seven", "printer": {"name": "Kitchen"}},
        {"id": "B 8", "image_path": "{base}/files/logo.png", "printer": {"name": "Front"}}])");
    JobServerProcess server({"--jobs", (dir / "jobs.json").string(), "--files", kData, "--reports",
                             (dir / "reports.jsonl").string(), "--key", "venue-key"});
    CaptureWatch watch;
    Result<json> r = jobs::poll_print_jobs(server.base_url(), "venue-key", real_options());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["message"], "Processed 2 jobs: 2 successful, 0 failed, 0 skipped");
    EXPECT_EQ(datas(watch.settled("Kitchen")),
              (std::vector<std::string>{bytes_text(printing::build_text_job("Soup seven"))}));
    EXPECT_EQ(datas(watch.settled("POS80")), (std::vector<std::string>{expected_raster(kData + "/logo.png")}));

    std::vector<std::string> reports;
    // reports.jsonl holds one JSON record per line with id, key and body. Each id is read as a
    // string, the numeric 7 as well.
    std::istringstream lines(read_file(dir / "reports.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        const json rec = json::parse(line);
        reports.push_back(rec["id"].get<std::string>() + " " + rec["key"].get<std::string>() + " " +
                          rec["body"]["printer"].get<std::string>());
    }
    EXPECT_EQ(reports, (std::vector<std::string>{"7 venue-key Kitchen", "B 8 venue-key POS80"}));

    // Reported jobs leave the service's queue; a wrong key is the service's 401.
    Result<json> again = jobs::poll_print_jobs(server.base_url(), "venue-key", real_options());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value()["message"], "No jobs pending");
    // A wrong key still gives a successful poll result, which carries the service's 401 status and
    // body.
    Result<json> refused = jobs::poll_print_jobs(server.base_url(), "wrong", real_options());
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused.value()["status"], 401);
    EXPECT_EQ(refused.value()["body"], "Unauthorized");
}

}  // namespace
}  // namespace mirevale::testing
