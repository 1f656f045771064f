/*
 * Drives process_print_job_limited, the step that turns a job kind and payload into a print,
 * against a real CUPS server. The tests cover text jobs and the journal hooks (title, held,
 * finished) that let a caller commit the request id while the job is still held. They also cover
 * rejected kinds, failed downloads, and a step that runs past its time limit. A CaptureWatch on
 * each queue shows which jobs actually reached the printer.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "capture.h"
#include "config/log.h"
#include "pdf_fixture.h"
#include "printing/print_step.h"
#include "printing/text_print.h"

namespace mirevale::printing {
namespace {

using testing::CaptureWatch;

// Drops everything up to and including the first "] " and compares the rest exactly, so a longer
// line containing the text does not count.
bool log_has(const std::string& text) {
    for (const std::string& line : get_latest_logs()) {
        if (line.substr(line.find("] ") + 2) == text) return true;
    }
    return false;
}

TEST(PrintStep, TextKindPrintsThePayloadAsATextJob) {
    ASSERT_TRUE(testing::cups_server_ready());
    clear_logs_for_testing();
    CaptureWatch watch;
    // Uses the default limit and no journal hooks.
    const PrintStepResult r = process_print_job_limited("text", "Table 4: 2x Soup", "POS80");
    EXPECT_EQ(r.outcome, PrintStepOutcome::printed) << r.error;
    const auto jobs = watch.next("POS80", 1);
    ASSERT_EQ(jobs.size(), 1u);
    const auto expected = build_text_job("Table 4: 2x Soup");
    // The printed bytes must equal build_text_job's output exactly.
    EXPECT_EQ(jobs[0].data, std::string(expected.begin(), expected.end()));
    EXPECT_TRUE(log_has("🖨️ Printing regular text content"));
    EXPECT_TRUE(log_has("✅ lp print completed successfully"));
}

TEST(PrintStep, AJournalledStepTitlesItsJobAndCommitsTheRequestIdBeforeTheRelease) {
    ASSERT_TRUE(testing::cups_server_ready());
    struct Case {
        bool still_ours;
        PrintStepOutcome outcome;
    };
    // The claim is either still ours, giving printed, or lost, giving failed with the held job
    // never released.
    for (const Case c : {Case{true, PrintStepOutcome::printed}, Case{false, PrintStepOutcome::failed}}) {
        SCOPED_TRACE(c.still_ours);
        CaptureWatch watch;
        std::string committed;
        std::atomic<int> finished{0};
        StepJournalHooks hooks;
        // The title is passed to lp and is checked in the backend arguments when the job arrives.
        hooks.title = "mirevale-job test-claim";
        // Receives the request id while the job is held and answers whether the claim still
        // belongs to this step.
        hooks.held = [&](const std::string& id) {
            // Still held while the id is committed: nothing has printed yet.
            EXPECT_TRUE(watch.now("POS80").empty());
            committed = id;
            return c.still_ours ? JournalAnswer::applied : JournalAnswer::not_ours;
        };
        // finished must fire exactly once in both cases, whether the step printed or not.
        hooks.finished = [&] { ++finished; };
        const PrintStepResult r = process_print_job_limited("text", "Journalled order", "POS80", kPrintStepLimit, hooks);
        EXPECT_EQ(r.outcome, c.outcome) << r.error;
        EXPECT_TRUE(committed.starts_with("POS80-")) << committed;
        EXPECT_EQ(finished.load(), 1);
        // A marker behind the step: it alone arrives when the claim was lost.
        const auto marker = build_text_job("marker");
        // The marker is printed without hooks and goes through right away.
        ASSERT_EQ(process_print_job_limited("text", "marker", "POS80").outcome, PrintStepOutcome::printed);
        // With the claim kept, two jobs arrive with the marker last; with it lost, the marker
        // arrives alone.
        const auto jobs = watch.next("POS80", c.still_ours ? 2 : 1);
        ASSERT_EQ(jobs.size(), c.still_ours ? 2u : 1u);
        EXPECT_EQ(jobs.back().data, std::string(marker.begin(), marker.end()));
        if (c.still_ours) {
            // The backend's third argument is the job's title.
            EXPECT_NE(jobs[0].args.find("\nmirevale-job test-claim\n"), std::string::npos) << jobs[0].args;
        }
    }
}

TEST(PrintStep, UnknownKindsAndFailedDownloadsAreFailures) {
    ASSERT_TRUE(testing::cups_server_ready());
    testing::PdfServer server;
    // Kinds are matched case-sensitively, so "PDF" and "Text" fail like "none" and the empty kind,
    // and none of them writes a log line.
    for (const std::string kind : {"none", "PDF", "Text", ""}) {
        clear_logs_for_testing();
        const PrintStepResult r = process_print_job_limited(kind, "x", "POS80");
        EXPECT_EQ(r.outcome, PrintStepOutcome::failed);
        EXPECT_EQ(r.error, "No valid content found to print");
        EXPECT_TRUE(get_latest_logs().empty());
    }
    clear_logs_for_testing();
    const std::string url = server.url("/missing.pdf");
    const PrintStepResult r = process_print_job_limited("pdf", url, "OfficePDF");
    EXPECT_EQ(r.outcome, PrintStepOutcome::failed);
    // The download error passes through unchanged as the step's error.
    EXPECT_EQ(r.error, "Failed to download PDF: HTTP 404 Not Found");
    // The PDF branch logs its URL before the download fails.
    EXPECT_TRUE(log_has("🖨️ Printing PDF from URL: " + url));

    // process_print_job has no limit and returns a plain Status; an image whose URL gives 404 must
    // fail.
    const Status unlimited = process_print_job("image", server.url("/missing.png"), "POS80");
    EXPECT_FALSE(unlimited.ok());
}

TEST(PrintStep, AStepPastItsLimitIsReportedAtOnceAndNeverPrints) {
    ASSERT_TRUE(testing::cups_server_ready());
    testing::PdfServer server;
    CaptureWatch watch;
    clear_logs_for_testing();
    // /slow.pdf holds its answer, so the 300 ms limit runs out first.
    const PrintStepResult r =
        process_print_job_limited("pdf", server.url("/slow.pdf"), "OfficePDF", std::chrono::milliseconds(300));
    EXPECT_EQ(r.outcome, PrintStepOutcome::timed_out);
    // The text is fixed: it names 30 seconds even though the limit given here is 300 ms.
    EXPECT_EQ(r.error, "Print operation timed out after 30 seconds");
    // Reported while the download still waited for its answer.
    EXPECT_FALSE(server.slow_answered());

    // Let the server answer now: an abandoned step that went on would print
    // within a fraction of a second.
    server.release();
    // Waits up to three seconds for a job that must not come.
    EXPECT_TRUE(watch.next("OfficePDF", 1, std::chrono::seconds(3)).empty());
    EXPECT_FALSE(log_has("✅ PDF from URL printed successfully"));
    // The abandoned step leaves no temp file behind either.
    EXPECT_TRUE(testing::temp_files().empty());
}

}  // namespace
}  // namespace mirevale::printing
