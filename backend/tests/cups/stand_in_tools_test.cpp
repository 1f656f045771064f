// The CUPS bodies against stand-in tools: a folder of small shell scripts named
// ipptool, lp and cancel is the whole PATH, so a tool is missing, fails or dies
// on cue. No CUPS server is involved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/test_server.h"
#include "config/log.h"
#include "printing/drawer.h"
#include "printing/pdf_print.h"
#include "printing/raw_print.h"
#include "printing/text_print.h"

namespace mirevale::printing {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

enum class Operation { Raw, Text, Pdf, Clear };

struct Case {
    std::string name;
    Operation operation;
    // Tool name to the script body run by /bin/sh; a tool not listed is not installed.
    std::map<std::string, std::string> tools;
    std::optional<std::string> error;  // nullopt: success
    std::string last_log;              // the last line logged, without its time
    std::vector<std::string> ran;      // the tools that were started, in order
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Each stand-in first notes its name in <folder>/ran, then runs its body.
void install_tools(const fs::path& folder, const std::map<std::string, std::string>& tools) {
    for (const auto& [tool, body] : tools) {
        const fs::path file = folder / tool;
        testing::write_file(file, "#!/bin/sh\necho " + tool + " >> '" + (folder / "ran").string() + "'\n" + body + "\n");
        ::chmod(file.c_str(), 0755);
    }
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    if (!fs::exists(file)) return lines;
    const std::string text = testing::read_file(file);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::string last_log_text() {
    const auto logs = get_latest_logs();
    if (logs.empty()) return "";
    return logs.back().substr(logs.back().find("] ") + 2);
}

const std::string kMissing = "No such file or directory (os error 2)";
const std::string kLpRefusal = "lp: Error - The printer or class does not exist.\n";

TEST(StandInTools, MissingFailingAndKilledToolsGiveTheirTexts) {
    testing::TestServer server;
    server.server().Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("%PDF-1.4 stand-in", "application/pdf");
    });
    server.start();

    const std::string ok = "exit 0";
    // An untitled job (no journal entry names it) is not held: one lp call,
    // and no release that anything would have to clear up after a kill.
    const std::string lp_ok = "case \"$*\" in *'-H '*) exit 3;; esac\necho 'request id is POS80-1 (1 file(s))'";
    // The spooler's answers to the queue's state, as ipptool lists them.
    const std::string header = "echo printer-state,printer-state-reasons,printer-is-accepting-jobs";
    const std::string ready = header + "\necho idle,none,true";
    const std::string stopped = header + "\necho stopped,paused,true";
    const std::string rejecting = header + "\necho idle,none,false";
    const std::string unknown = header;  // no attributes for a queue it does not know
    const std::string not_available = "Printer 'POS80' is not available or not responding";
    const std::vector<Case> cases = {
        {"raw: every tool answers", Operation::Raw, {{"ipptool", ready}, {"lp", lp_ok}}, std::nullopt,
         "✅ Print command executed successfully", {"ipptool", "lp"}},
        {"raw: no ipptool leaves the decision to lp", Operation::Raw, {{"lp", lp_ok}}, std::nullopt,
         "✅ Print command executed successfully", {"lp"}},
        {"raw: the spooler does not know the printer", Operation::Raw, {{"ipptool", unknown}, {"lp", ok}},
         not_available, "Printing raw data to printer: POS80", {"ipptool"}},
        {"raw: the spooler cannot be reached", Operation::Raw, {{"ipptool", "exit 1"}, {"lp", ok}}, not_available,
         "Printing raw data to printer: POS80", {"ipptool"}},
        {"raw: the queue is stopped", Operation::Raw, {{"ipptool", stopped}, {"lp", ok}}, not_available,
         "Printing raw data to printer: POS80", {"ipptool"}},
        {"raw: the queue rejects jobs", Operation::Raw, {{"ipptool", rejecting}, {"lp", ok}}, not_available,
         "Printing raw data to printer: POS80", {"ipptool"}},
        {"raw: no lp", Operation::Raw, {{"ipptool", ready}}, "Failed to execute lp command: " + kMissing,
         "Printing raw data to printer: POS80", {"ipptool"}},
        {"raw: no tools at all", Operation::Raw, {}, "Failed to execute lp command: " + kMissing,
         "Printing raw data to printer: POS80", {}},
        {"raw: lp fails with one line", Operation::Raw,
         {{"ipptool", ready}, {"lp", "echo 'request refused'; echo 'lp: Error - The printer or class does not exist.' >&2; exit 1"}},
         "Print failed: exit status: 1 - " + kLpRefusal,
         "❌ Print failed - Status: exit status: 1, Stderr: " + kLpRefusal + ", Stdout: request refused\n",
         {"ipptool", "lp"}},
        {"raw: lp killed", Operation::Raw, {{"ipptool", ready}, {"lp", "kill -KILL $$"}},
         "Print failed: signal: 9 (SIGKILL) - ", "❌ Print failed - Status: signal: 9 (SIGKILL), Stderr: , Stdout: ",
         {"ipptool", "lp"}},
        {"text: lp prints", Operation::Text, {{"ipptool", ready}, {"lp", lp_ok}}, std::nullopt,
         "✅ lp print completed successfully", {"ipptool", "lp"}},
        {"text: the queue is stopped", Operation::Text, {{"ipptool", stopped}, {"lp", ok}}, not_available,
         "Running lp command for printer: 'POS80'", {"ipptool"}},
        {"text: an unknown queue is left to lp", Operation::Text,
         {{"ipptool", unknown}, {"lp", "echo 'lp: Error - The printer or class does not exist.' >&2; exit 1"}},
         "lp print failed: " + kLpRefusal + " (stdout: )", "lp print failed: " + kLpRefusal + " (stdout: )",
         {"ipptool", "lp"}},
        {"pdf: lp prints", Operation::Pdf, {{"lp", lp_ok}}, std::nullopt, "✅ PDF from URL printed successfully",
         {"lp"}},
        {"pdf: the queue is stopped", Operation::Pdf, {{"ipptool", stopped}, {"lp", lp_ok}},
         "Failed to print PDF from URL: " + not_available, "❌ Failed to print PDF from URL: " + not_available,
         {"ipptool"}},
        {"pdf: no lp", Operation::Pdf, {}, "Failed to print PDF from URL: Failed to execute lp: " + kMissing,
         "❌ Failed to print PDF from URL: Failed to execute lp: " + kMissing, {}},
        {"pdf: lp fails", Operation::Pdf, {{"lp", "exit 1"}},
         "Failed to print PDF from URL: lp exited with status: exit status: 1",
         "❌ Failed to print PDF from URL: lp exited with status: exit status: 1", {"lp"}},
        {"clear: cancel answers", Operation::Clear, {{"cancel", ok}}, std::nullopt,
         "✅ Successfully cleared all jobs for printer: POS80", {"cancel"}},
        {"clear: no cancel", Operation::Clear, {}, std::nullopt, "⚠️ Could not clear jobs: " + kMissing, {}},
        {"clear: cancel fails", Operation::Clear, {{"cancel", "printf 'cancel: no such queue\\n' >&2; exit 1"}},
         std::nullopt, "⚠️ Warning when clearing jobs: cancel: no such queue\n", {"cancel"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tools;
        TempDir temp;
        install_tools(tools.path(), c.tools);
        const ScopedEnv path("PATH", tools.path().string());
        const ScopedEnv tmpdir("TMPDIR", temp.path().string());
        clear_logs_for_testing();

        Status result = ok_status();
        switch (c.operation) {
            case Operation::Raw:
                result = print_raw_data_to_printer_sync("POS80", {0x1B, 0x40});
                break;
            case Operation::Text:
                result = print_text_to_printer("POS80", "Soup");
                break;
            case Operation::Pdf:
                result = download_and_print_pdf_from_url("POS80", server.base_url() + "/doc.pdf");
                break;
            case Operation::Clear:
                result = clear_stuck_print_jobs("POS80");
                break;
        }
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
        }
        EXPECT_EQ(last_log_text(), c.last_log);
        EXPECT_EQ(lines_of(tools / "ran"), c.ran);
        // The file handed to lp is gone on every outcome.
        EXPECT_TRUE(fs::is_empty(temp.path()));
    }
}

}  // namespace
}  // namespace mirevale::printing
