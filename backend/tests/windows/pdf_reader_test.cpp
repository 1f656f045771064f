#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/test_server.h"
#include "platform/windows/pdf_reader.h"
#include "share_fixture.h"

namespace mirevale::windows::test {
namespace {

const std::string kSumatra = "C:\\Program Files\\SumatraPDF\\SumatraPDF.exe";
const std::string kSumatra86 = "C:\\Program Files (x86)\\SumatraPDF\\SumatraPDF.exe";
const std::string kAcrobat = "C:\\Program Files\\Adobe\\Acrobat DC\\Acrobat\\Acrobat.exe";
const std::string kReader = "C:\\Program Files (x86)\\Adobe\\Acrobat Reader DC\\Reader\\AcroRd32.exe";

TEST(PdfReaders, FixedPathsInOrder) {
    ASSERT_EQ(PDF_READER_PATHS.size(), 4u);
    EXPECT_EQ(PDF_READER_PATHS[0].program, kSumatra);
    EXPECT_EQ(PDF_READER_PATHS[1].program, kSumatra86);
    EXPECT_EQ(PDF_READER_PATHS[2].program, kAcrobat);
    EXPECT_EQ(PDF_READER_PATHS[3].program, kReader);
    EXPECT_EQ(PDF_READER_PATHS[1].kind, PdfReaderKind::sumatra);
    EXPECT_EQ(PDF_READER_PATHS[2].kind, PdfReaderKind::adobe);
}

TEST(PdfReaders, ArgumentsKeepThePrinterNameWhole) {
    const std::string pdf = "C:\\Temp\\/temp_print_1_ab.pdf";
    EXPECT_EQ(sumatra_arguments("Office \"Main\" Printer", pdf),
              (std::vector<std::string>{"-print-to", "Office \"Main\" Printer", "-print-settings", "fit", pdf}));
    EXPECT_EQ(adobe_arguments("Office Printer", pdf), (std::vector<std::string>{"/t", pdf, "Office Printer"}));
}

TEST(PdfReaders, ExitStatusText) {
    EXPECT_EQ(reader_exit_status_text(1), "exit code: 1");
    EXPECT_EQ(reader_exit_status_text(0x7FFFFFFF), "exit code: 2147483647");
    EXPECT_EQ(reader_exit_status_text(0xC0000005), "exit code: 0xc0000005");
    EXPECT_EQ(reader_exit_status_text(0x80000000), "exit code: 0x80000000");
}

// Readers present at some paths, each answering with its own outcome.
struct FakeReaders {
    std::map<std::string, ReaderRun> installed;
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    std::vector<bool> file_there_at_pause;
    std::string last_pdf;

    ReaderHost host() {
        ReaderHost h;
        h.program_exists = [this](const std::string& p) { return installed.count(p) != 0; };
        h.run = [this](const std::string& p, const std::vector<std::string>& args) {
            runs.emplace_back(p, args);
            return installed.at(p);
        };
        h.pause = [this](std::chrono::milliseconds ms) {
            EXPECT_EQ(ms.count(), 300);
            file_there_at_pause.push_back(!runs.empty() && std::filesystem::exists(pdf_of(runs.back())));
        };
        return h;
    }
    static std::string pdf_of(const std::pair<std::string, std::vector<std::string>>& run) {
        return run.first.find("SumatraPDF") != std::string::npos ? run.second.at(4) : run.second.at(1);
    }
};

class PdfReaderTest : public ShareTest {
protected:
    void SetUp() override {
        ShareTest::SetUp();
        server_.server().Get("/doc.pdf", [this](const httplib::Request& req, httplib::Response& res) {
            saw_key_header_ = req.has_header("X-MIREVALE-KEY");
            res.set_content(body_, "application/pdf");
        });
        server_.server().Get("/empty.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/pdf");
        });
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.base_url() + path; }

    mirevale::testing::TestServer server_;
    std::string body_ = "%PDF-1.4 test body";
    bool saw_key_header_ = false;
};

TEST_F(PdfReaderTest, SecondSumatraPathPrintsAndAdobeIsNeverTried) {
    FakeReaders readers;
    readers.installed[kSumatra86] = ReaderRun{};
    readers.installed[kAcrobat] = ReaderRun{};
    const Status s = download_and_print_pdf_via_readers("Office Printer", url("/doc.pdf"), readers.host());
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(readers.runs.size(), 1u);
    EXPECT_EQ(readers.runs[0].first, kSumatra86);
    const std::string pdf = readers.runs[0].second.at(4);
    EXPECT_EQ(readers.runs[0].second, sumatra_arguments("Office Printer", pdf));
    EXPECT_EQ(std::filesystem::path(pdf).parent_path(), dir_.path());
    const std::string name = std::filesystem::path(pdf).filename().string();
    EXPECT_EQ(name.rfind("temp_print_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".pdf");
    EXPECT_EQ(readers.file_there_at_pause, std::vector<bool>{true});  // deleted only after the pause
    EXPECT_TRUE(files_left().empty());
    EXPECT_FALSE(saw_key_header_);
    EXPECT_EQ(logs(), (std::vector<std::string>{"Downloading PDF from URL: " + url("/doc.pdf"),
                                                "Downloaded 18 bytes from URL", "Saved PDF to temp file: " + pdf,
                                                "✅ PDF from URL printed successfully"}));
}

TEST_F(PdfReaderTest, FailingOrMissingReadersEndInTheNoViewerText) {
    struct Case {
        std::map<std::string, ReaderRun> installed;
        std::vector<std::string> tried;
    };
    ReaderRun exit1;
    exit1.exit_code = 1;
    ReaderRun unstartable;
    unstartable.start_error = "The system cannot find the file specified. (os error 2)";
    const std::vector<Case> cases = {
        {{}, {}},
        {{{kSumatra, exit1}}, {kSumatra}},
        {{{kSumatra, exit1}, {kSumatra86, unstartable}, {kReader, exit1}}, {kSumatra, kSumatra86, kReader}},
    };
    const std::string expected =
        "Failed to print PDF from URL: No PDF viewer found (Sumatra/Adobe). Install SumatraPDF or Adobe Reader, or "
        "associate a default PDF app.";
    for (const Case& c : cases) {
        clear_logs_for_testing();
        FakeReaders readers;
        readers.installed = c.installed;
        const Status s = download_and_print_pdf_via_readers("Office Printer", url("/doc.pdf"), readers.host());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), expected);
        std::vector<std::string> tried;
        for (const auto& run : readers.runs) tried.push_back(run.first);
        EXPECT_EQ(tried, c.tried);
        EXPECT_TRUE(readers.file_there_at_pause.empty());
        EXPECT_TRUE(files_left().empty());
        ASSERT_EQ(logs().size(), 4u);
        EXPECT_EQ(logs()[3], "❌ " + expected);
    }
}

// A reader still running at the wait's limit may yet print: it is said once,
// no other reader is tried, and the job ends failed (the step has long given
// it up by then).
TEST_F(PdfReaderTest, AReaderLeftRunningAtTheLimitEndsTheSearchWithOneLine) {
    ReaderRun left;
    left.left_running = true;
    const struct {
        std::map<std::string, ReaderRun> installed;
        std::string name;
        std::vector<std::string> tried;
    } cases[] = {
        {{{kSumatra, left}, {kSumatra86, ReaderRun{}}, {kAcrobat, ReaderRun{}}}, "SumatraPDF", {kSumatra}},
        {{{kAcrobat, left}, {kReader, ReaderRun{}}}, "Adobe", {kAcrobat}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs_for_testing();
        FakeReaders readers;
        readers.installed = c.installed;
        const Status s = download_and_print_pdf_via_readers("Office Printer", url("/doc.pdf"), readers.host());
        ASSERT_FALSE(s);
        const std::string cause = c.name + " did not end within 60 seconds";
        EXPECT_EQ(s.error(), "Failed to print PDF from URL: " + cause);
        std::vector<std::string> tried;
        for (const auto& run : readers.runs) tried.push_back(run.first);
        EXPECT_EQ(tried, c.tried);
        EXPECT_TRUE(readers.file_there_at_pause.empty());
        ASSERT_EQ(logs().size(), 5u);
        EXPECT_EQ(logs()[3], "⚠️ " + cause + "; it is left running and no longer waited for");
        EXPECT_EQ(logs()[4], "❌ Failed to print PDF from URL: " + cause);
    }
    EXPECT_EQ(kReaderWaitLimit, std::chrono::seconds(60));
}

TEST_F(PdfReaderTest, EmptyBodyIsPrintedLikeAnyOther) {
    FakeReaders readers;
    readers.installed[kAcrobat] = ReaderRun{};
    ASSERT_TRUE(download_and_print_pdf_via_readers("P", url("/empty.pdf"), readers.host()));
    EXPECT_EQ(logs().at(1), "Downloaded 0 bytes from URL");
    ASSERT_EQ(readers.runs.size(), 1u);
    EXPECT_EQ(readers.runs[0].second.at(0), "/t");
}

TEST_F(PdfReaderTest, DownloadFailuresReturnWithoutAFileOrAnOutcomeLine) {
    FakeReaders readers;
    readers.installed[kSumatra] = ReaderRun{};
    Status s = download_and_print_pdf_via_readers("P", url("/missing.pdf"), readers.host());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Failed to download PDF: HTTP 404 Not Found");

    s = download_and_print_pdf_via_readers("P", "http://127.0.0.1:1/doc.pdf", readers.host());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind("Failed to download PDF: error sending request", 0), 0u) << s.error();

    EXPECT_TRUE(readers.runs.empty());
    EXPECT_TRUE(files_left().empty());
    EXPECT_EQ(logs(), (std::vector<std::string>{"Downloading PDF from URL: " + url("/missing.pdf"),
                                                "Downloading PDF from URL: http://127.0.0.1:1/doc.pdf"}));
}

}  // namespace
}  // namespace mirevale::windows::test
