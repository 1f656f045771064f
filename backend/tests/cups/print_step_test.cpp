#include <gtest/gtest.h>

#include "capture.h"
#include "config/log.h"
#include "pdf_fixture.h"
#include "printing/print_step.h"
#include "printing/text_print.h"

namespace mirevale::printing {
namespace {

using testing::CaptureWatch;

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
    const PrintStepResult r = process_print_job_limited("text", "Table 4: 2x Soup", "POS80");
    EXPECT_EQ(r.outcome, PrintStepOutcome::printed) << r.error;
    const auto jobs = watch.next("POS80", 1);
    ASSERT_EQ(jobs.size(), 1u);
    const auto expected = build_text_job("Table 4: 2x Soup");
    EXPECT_EQ(jobs[0].data, std::string(expected.begin(), expected.end()));
    EXPECT_TRUE(log_has("🖨️ Printing regular text content"));
    EXPECT_TRUE(log_has("✅ lp print completed successfully"));
}

TEST(PrintStep, UnknownKindsAndFailedDownloadsAreFailures) {
    ASSERT_TRUE(testing::cups_server_ready());
    testing::PdfServer server;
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
    EXPECT_EQ(r.error, "Failed to download PDF: HTTP 404 Not Found");
    EXPECT_TRUE(log_has("🖨️ Printing PDF from URL: " + url));

    const Status unlimited = process_print_job("image", server.url("/missing.png"), "POS80");
    EXPECT_FALSE(unlimited.ok());
}

TEST(PrintStep, AStepPastItsLimitIsReportedAtOnceAndNeverPrints) {
    ASSERT_TRUE(testing::cups_server_ready());
    testing::PdfServer server;
    CaptureWatch watch;
    clear_logs_for_testing();
    const PrintStepResult r =
        process_print_job_limited("pdf", server.url("/slow.pdf"), "OfficePDF", std::chrono::milliseconds(300));
    EXPECT_EQ(r.outcome, PrintStepOutcome::timed_out);
    EXPECT_EQ(r.error, "Print operation timed out after 30 seconds");
    // Reported while the download still waited for its answer.
    EXPECT_FALSE(server.slow_answered());

    // Let the server answer now: an abandoned step that went on would print
    // within a fraction of a second.
    server.release();
    EXPECT_TRUE(watch.next("OfficePDF", 1, std::chrono::seconds(3)).empty());
    EXPECT_FALSE(log_has("✅ PDF from URL printed successfully"));
    EXPECT_TRUE(testing::temp_files().empty());
}

}  // namespace
}  // namespace mirevale::printing
