/*
 * Tests the URL-to-PDF print path against a real CUPS server, with a local PdfServer fixture
 * serving the documents. Each test calls download_and_print_pdf_from_url and then checks three
 * things: the Status it returns, the jobs a CaptureWatch sees on the queue, and the log lines and
 * temp files left behind. Success cases check that the driver output reaching the printer is an
 * A4-fitted PDF. Failure cases check the exact error text, and that no job and no temp file
 * appear.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "config/log.h"
#include "pdf_fixture.h"
#include "printing/pdf_print.h"

namespace mirevale::printing {
namespace {

using testing::CaptureWatch;
using testing::PdfServer;
using testing::PrintedPdf;

// A4 in PDF points (1/72 inch), the media size every fitted page is expected to report.
constexpr std::pair<double, double> kA4{595, 842};

// The driver's output holds a whole PDF of `pages` pages, each fitted to A4.
void expect_a4_pdf(const std::string& captured, int pages) {
    // Any problem the reader reports stops this helper through ASSERT_EQ, before the page count
    // and media checks run.
    const PrintedPdf pdf = testing::read_printed_pdf(captured);
    ASSERT_EQ(pdf.problem, "");
    EXPECT_EQ(pdf.pages, pages);
    // Builds `pages` copies of kA4; for pages = 3 the expected list is three {595, 842} entries,
    // one media box per page.
    EXPECT_EQ(pdf.media, (std::vector<std::pair<double, double>>(static_cast<std::size_t>(pages), kA4)));
}

class PdfPrint : public ::testing::Test {
protected:
    // Every test needs a reachable CUPS server, so each one fails at once when it is not ready.
    void SetUp() override { ASSERT_TRUE(testing::cups_server_ready()); }
    void TearDown() override {
        // Puts both download timeouts back to zero after every test, so the 300 ms limits set by
        // the failure test do not carry into the next one.
        set_payload_download_timeouts_for_testing(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }
    // A fresh fixture server per test; the URLs below are built from it.
    PdfServer server;
};

TEST_F(PdfPrint, PrintsOnTheDriverQueueWithPageFittingOptions) {
    // Logs are cleared first so that indices 0 to 3 below refer only to this print.
    clear_logs_for_testing();
    // The watch is created before printing so it can see the job this call queues.
    CaptureWatch watch;
    const std::string url = server.url("/doc.pdf");
    ::testing::internal::CaptureStdout();
    const Status s = download_and_print_pdf_from_url("OfficePDF", url);
    // Stdout is captured around the call only, so `out` holds lp's request id line and nothing
    // else from the test.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s.ok()) << s.error();
    // lp's output is not captured: its request id line reaches our standard output.
    EXPECT_NE(out.find("request id is OfficePDF-"), std::string::npos) << out;
    // Asks the watch for the next single job that arrives on OfficePDF.
    const auto jobs = watch.next("OfficePDF", 1);
    ASSERT_EQ(jobs.size(), 1u);
    // argv[5] of the backend holds the job's options.
    EXPECT_NE(jobs[0].args.find(" fit-to-page "), std::string::npos) << jobs[0].args;
    EXPECT_NE(jobs[0].args.find("media=A4"), std::string::npos) << jobs[0].args;
    // The captured content type carries its trailing newline.
    EXPECT_EQ(jobs[0].type, "application/pdf\n");
    // What reaches the printer is the driver's output: the page fitted to A4.
    expect_a4_pdf(jobs[0].data, 1);

    const auto logs = get_latest_logs();
    // Exactly four lines for a successful print: downloading, downloaded byte count, saved temp
    // file, success.
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_NE(logs[0].find("] Downloading PDF from URL: " + url), std::string::npos);
    // The logged size must equal the fixture's minimal PDF, which shows the whole body was read.
    EXPECT_NE(logs[1].find("] Downloaded " + std::to_string(testing::minimal_pdf().size()) + " bytes from URL"),
              std::string::npos);
    EXPECT_NE(logs[2].find("] Saved PDF to temp file: "), std::string::npos);
    EXPECT_NE(logs[2].find("/temp_print_"), std::string::npos);
    EXPECT_NE(logs[3].find("] ✅ PDF from URL printed successfully"), std::string::npos);
    // The temp file named in logs[2] has been removed once printing succeeds.
    EXPECT_TRUE(testing::temp_files().empty());
}

TEST_F(PdfPrint, EveryPageOfALandscapeMenuIsFittedToA4) {
    CaptureWatch watch;
    const Status s = download_and_print_pdf_from_url("OfficePDF", server.url("/menu.pdf"));
    ASSERT_TRUE(s.ok()) << s.error();
    const auto jobs = watch.settled("OfficePDF");
    // The three-page menu arrives as one job, not one job per page.
    ASSERT_EQ(jobs.size(), 1u);
    expect_a4_pdf(jobs[0].data, 3);
}

TEST_F(PdfPrint, FollowsTenRedirects) {
    CaptureWatch watch;
    // Ten redirects are followed; /r/11 in the failure test shows that one more is refused.
    const Status s = download_and_print_pdf_from_url("OfficePDF", server.url("/r/10"));
    ASSERT_TRUE(s.ok()) << s.error();
    const auto jobs = watch.settled("OfficePDF");
    ASSERT_EQ(jobs.size(), 1u);
    expect_a4_pdf(jobs[0].data, 1);
}

TEST_F(PdfPrint, DownloadFailuresGiveClearErrorsAndPrintNothing) {
    // Short limits make the stalled and slow endpoints fail within a fraction of a second.
    set_payload_download_timeouts_for_testing(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    CaptureWatch watch;
    const Status missing = download_and_print_pdf_from_url("OfficePDF", server.url("/missing.pdf"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to download PDF: HTTP 404 Not Found");
    // The status is judged before the body is read.
    const Status missing_stalled = download_and_print_pdf_from_url("OfficePDF", server.url("/stalled-404.pdf"));
    ASSERT_FALSE(missing_stalled.ok());
    // Same error as the plain 404 even though this body never finishes, so the HTTP status decides
    // before any body read.
    EXPECT_EQ(missing_stalled.error(), "Failed to download PDF: HTTP 404 Not Found");

    // A body that fails after a good head is a failed read, not a failed request.
    const Status stalled = download_and_print_pdf_from_url("OfficePDF", server.url("/stalled-body.pdf"));
    ASSERT_FALSE(stalled.ok());
    // rfind(prefix, 0) == 0 is a starts-with test; the next check requires some detail after the
    // prefix.
    EXPECT_EQ(stalled.error().rfind("Failed to read PDF bytes: ", 0), 0u) << stalled.error();
    EXPECT_GT(stalled.error().size(), std::string("Failed to read PDF bytes: ").size());

    // /r/11 is one redirect past the limit and /slow.pdf answers too late; both must fail as
    // download errors, not read errors.
    for (const std::string path : {"/r/11", "/slow.pdf"}) {
        const Status s = download_and_print_pdf_from_url("OfficePDF", server.url(path));
        ASSERT_FALSE(s.ok()) << path;
        EXPECT_EQ(s.error().rfind("Failed to download PDF: ", 0), 0u) << s.error();
        EXPECT_GT(s.error().size(), std::string("Failed to download PDF: ").size()) << path;
    }
    // Lets the fixture's held answers go before the remaining checks.
    server.release();

    // A non-HTTP scheme is refused with the download prefix, without reaching the fixture server.
    const Status bad_scheme = download_and_print_pdf_from_url("OfficePDF", "file:///etc/passwd");
    ASSERT_FALSE(bad_scheme.ok());
    EXPECT_EQ(bad_scheme.error().rfind("Failed to download PDF: ", 0), 0u) << bad_scheme.error();

    // None of the failed calls above put a job on the queue or left a temp file.
    EXPECT_TRUE(watch.settled("OfficePDF").empty());
    EXPECT_TRUE(testing::temp_files().empty());
}

TEST_F(PdfPrint, LpFailureIsWrapped) {
    clear_logs_for_testing();
    const Status s = download_and_print_pdf_from_url("NoSuchQueue", server.url("/doc.pdf"));
    ASSERT_FALSE(s.ok());
    // lp's nonzero exit on an unknown queue is wrapped in the print-from-URL prefix.
    EXPECT_EQ(s.error(), "Failed to print PDF from URL: lp exited with status: exit status: 1");
    const auto logs = get_latest_logs();
    ASSERT_FALSE(logs.empty());
    // The last log line is the failure mark followed by the same text the Status carries.
    EXPECT_NE(logs.back().find("] ❌ " + s.error()), std::string::npos);
    EXPECT_TRUE(testing::temp_files().empty());
}

}  // namespace
}  // namespace mirevale::printing
