// The job journal against the private CUPS server: the spooler's listing of
// our jobs by number and title, and entries left open by a copy that is gone,
// settled with the real spooler before the poll prints anything new.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "../cups/capture.h"
#include "common/temp_dir.h"
#include "config/log.h"
#include "fake_service.h"
#include "jobs/journal.h"
#include "jobs/poll.h"
#include "jobs/settle.h"
#include "platform/cups/cups_tools.h"
#include "printing/spooler.h"
#include "printing/text_print.h"
#include "support/time.h"

namespace mirevale::testing {
namespace {

using nlohmann::json;
using printing::SpoolerJob;
using namespace std::chrono_literals;

const ProcessIdentity kGone{999'999'999, "gone"};

// Submits `bytes` to POS80 raw, held or not, with a title; gives the request id.
std::string submit(const TempDir& dir, const std::string& bytes, const std::string& title, bool held) {
    const auto file = dir / ("job-" + title.substr(title.size() - 6));
    write_file(file, bytes);
    std::vector<std::string> args = {"-d", "POS80", "-o", "raw", "-t", title};
    if (held) args.insert(args.end(), {"-H", "hold"});
    args.push_back(file.string());
    const process::Outcome out = cups_tool("lp", args);
    EXPECT_TRUE(out.success()) << out.stderr_bytes;
    return printing::cups::request_id(out.stdout_bytes);
}

// Titles unique to this run: the private server keeps the jobs of earlier runs
// (the plain and the sanitizer tree share it), and a title names one claim.
std::string run_title(const std::string& what) {
    return "mirevale-job test-" + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(mirevale::unix_seconds_now()) + "-" + what.substr(0, 1) + "00000";
}

const SpoolerJob* listed(const std::vector<SpoolerJob>& jobs, const std::string& id, const std::string& title) {
    return printing::find_spooler_job(jobs, id, title);
}

TEST(JournalCupsTest, TheSpoolerListsOurJobsByNumberAndTitleWithTheirStates) {
    ASSERT_TRUE(cups_server_ready());
    TempDir dir;
    CaptureWatch watch;
    const std::string held_title = run_title("held");
    const std::string held = submit(dir, "held\n", held_title, true);
    const std::string done = submit(dir, "done\n", run_title("done"), false);
    ASSERT_EQ(watch.next("POS80", 1).size(), 1u);
    const std::string cancelled = submit(dir, "gone\n", run_title("gone"), true);
    ASSERT_TRUE(printing::cancel_spooler_job(cancelled).ok());

    Result<std::vector<SpoolerJob>> jobs = printing::list_spooler_jobs();
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    const SpoolerJob* h = listed(jobs.value(), "", held_title);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->number, *printing::spooler_job_number(held));
    EXPECT_EQ(h->state, SpoolerJob::State::held);
    const SpoolerJob* d = listed(jobs.value(), done, "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->state, SpoolerJob::State::completed);
    const SpoolerJob* c = listed(jobs.value(), cancelled, "");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, SpoolerJob::State::canceled);
    // A cancel the spooler already did is confirmed again; a finished job is not cancelled.
    EXPECT_TRUE(printing::cancel_spooler_job(cancelled).ok());
    EXPECT_FALSE(printing::cancel_spooler_job(done).ok());

    ASSERT_TRUE(printing::release_spooler_job(held).ok());
    // The watch counts from its start, in job order: the released job came
    // first in the queue, the finished one after it.
    const std::vector<CapturedJob> captured = watch.next("POS80", 2);
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].data, "held\n");
    EXPECT_EQ(captured[1].data, "done\n");
}

// The list leaves a finished job's title out; the job's own record has it, so
// a job is known by its title even after it printed.
TEST(JournalCupsTest, AFinishedJobsRecordGivesItsTitle) {
    ASSERT_TRUE(cups_server_ready());
    TempDir dir;
    CaptureWatch watch;
    const std::string title = run_title("record");
    const std::string id = submit(dir, "record\n", title, false);
    ASSERT_EQ(watch.next("POS80", 1).size(), 1u);
    const long number = *printing::spooler_job_number(id);

    Result<std::optional<SpoolerJob>> record = printing::spooler_job_record(number);
    ASSERT_TRUE(record.ok()) << record.error();
    ASSERT_TRUE(record.value());
    EXPECT_EQ(record.value()->number, number);
    EXPECT_EQ(record.value()->title, title);
    EXPECT_EQ(record.value()->state, SpoolerJob::State::completed);

    Result<std::vector<SpoolerJob>> jobs = printing::list_spooler_jobs();
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    Result<std::optional<SpoolerJob>> found =
        printing::find_titled_job(jobs.value(), id, title, printing::spooler_job_record);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found.value());
    EXPECT_EQ(found.value()->number, number);
    // Another title, whatever the number: not the job.
    found = printing::find_titled_job(jobs.value(), id, title + "-other", printing::spooler_job_record);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_FALSE(found.value());

    // A number the spooler never gave out: no record, and no error.
    record = printing::spooler_job_record(99'999'999);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_FALSE(record.value());
}

TEST(JournalCupsTest, EntriesLeftOpenBySomeoneGoneAreSettledAndNothingPrintsTwice) {
    ASSERT_TRUE(cups_server_ready());
    clear_logs_for_testing();
    TempDir dir;
    ConfigHome home;
    home.write_config(R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "POS80"}})");
    FakeService service;
    const std::string base = service.base_url();
    jobs::JobJournal owner((home.config_dir() / std::string(jobs::kJournalFileName)).string(), kGone);
    auto claim = [&](const std::string& id) {
        jobs::ClaimOutcome c =
            owner.claim(base, id, "POS80", 120s, mirevale::unix_seconds_now(), mirevale::unix_seconds_now());
        EXPECT_EQ(c.kind, jobs::ClaimOutcome::Kind::claimed);
        return c.entry;
    };
    CaptureWatch watch;

    // 61 printed, but its owner ended before it wrote so.
    const jobs::JournalEntry done = claim("61");
    ASSERT_TRUE(owner.submitted(done, submit(dir, "order 61\n", jobs::spooler_title(done), false)));
    ASSERT_EQ(watch.next("POS80", 1).size(), 1u);
    // 62 held with its id recorded; the service still hands it out.
    const jobs::JournalEntry wanted = claim("62");
    ASSERT_TRUE(owner.submitted(wanted, submit(dir, "order 62\n", jobs::spooler_title(wanted), true)));
    // 63 held, but lp ended before it told the id; the service no longer hands
    // it out (it handed it out once): this held job is its only print.
    const jobs::JournalEntry dropped = claim("63");
    submit(dir, "order 63\n", jobs::spooler_title(dropped), true);

    service.set_queue({200, json::array({{{"id", 61}, {"image_path", "order 61"}, {"printer", {{"name", "Kitchen"}}}},
                                         {{"id", 62}, {"image_path", "order 62"}, {"printer", {{"name", "Kitchen"}}}},
                                         {{"id", 64}, {"image_path", "marker"}, {"printer", {{"name", "Kitchen"}}}}})
                                .dump()});
    jobs::PollOptions options{jobs::real_print_engine(), 10s, jobs::kPrintStepLimit};
    Result<json> r = jobs::poll_print_jobs(base, "venue-key", options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["message"], "Processed 3 jobs: 1 successful, 0 failed, 2 skipped");

    // 61 as its owner printed it, the released 62 and 63, then the new order
    // 64 behind them as the marker: nothing else reached the printer, and 61
    // did not print again.
    const std::vector<CapturedJob> printed = watch.next("POS80", 4);
    ASSERT_EQ(printed.size(), 4u);
    EXPECT_EQ(printed[0].data, "order 61\n");
    EXPECT_EQ(printed[1].data, "order 62\n");
    EXPECT_EQ(printed[2].data, "order 63\n");
    const std::vector<std::uint8_t> marker = printing::build_text_job("marker");
    EXPECT_EQ(printed[3].data, std::string(marker.begin(), marker.end()));

    // No held job of ours is left.
    Result<std::vector<SpoolerJob>> jobs = printing::list_spooler_jobs();
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    EXPECT_EQ(std::count_if(jobs.value().begin(), jobs.value().end(),
                            [](const SpoolerJob& j) { return j.state == SpoolerJob::State::held; }),
              0);

    // Every printed order is reported "done" once, none "failed".
    std::vector<std::string> targets;
    for (const Recorded& report : service.reports()) {
        EXPECT_NE(report.body.find("\"status\":\"done\""), std::string::npos) << report.body;
        targets.push_back(report.target);
    }
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/print-jobs/61", "/api/print-jobs/62", "/api/print-jobs/63",
                                                 "/api/print-jobs/64"}));
    EXPECT_EQ(owner.find(base, "63")->state, jobs::JournalState::reported);
}

}  // namespace
}  // namespace mirevale::testing
