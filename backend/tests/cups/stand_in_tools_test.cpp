// The CUPS bodies against stand-in tools: a folder of small shell scripts named
// lp and cancel is the whole PATH, so a tool is missing, fails or dies on cue,
// and the queue's state comes from a stand-in spooler on a loopback port. No
// CUPS server is involved.
#include <gtest/gtest.h>

#include <cups/cups.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#include "printing/tool_limits.h"

namespace mirevale::printing {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Selects which print entry point a case calls.
enum class Operation { Raw, Text, Pdf, Clear };

const std::string kNobody = "nobody listens";  // connection refused
const std::string kUnknown = "unknown queue";  // client-error-not-found, no attributes
// The spooler holds the request without replying, for up to 20 seconds or until it is destroyed.
const std::string kHangs = "answers after its limit";

// A stand-in spooler on a loopback port: answers every IPP request with the
// state of one queue. The real one would only say what it is.
class StandInSpooler {
public:
    // One POST handler covers every path, and the server starts listening before the constructor
    // returns.
    explicit StandInSpooler(std::string answer) : answer_(std::move(answer)) {
        server_.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // A hanging answer waits on released_ and returns without setting any content.
            if (answer_ == kHangs) {
                std::unique_lock lock(mutex_);
                released_.wait_for(lock, std::chrono::seconds(20), [this] { return ending_; });
                return;
            }
            res.set_content(reply(req.body), "application/ipp");
        });
        server_.start();
    }
    // Sets ending_ under the lock and wakes any hanging handler so it can return.
    ~StandInSpooler() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        released_.notify_all();
    }
    StandInSpooler(const StandInSpooler&) = delete;
    StandInSpooler& operator=(const StandInSpooler&) = delete;

    // host:port form, the form passed as CUPS_SERVER below.
    std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

private:
    // A read cursor over the request body for ippReadIO.
    struct Reader {
        const std::string* body;
        std::size_t at;
    };
    // Copies at most `bytes` from the cursor and advances it; at the end of the body it returns 0,
    // which ends the IPP read.
    static ssize_t read_body(void* context, ipp_uchar_t* buffer, size_t bytes) {
        auto* reader = static_cast<Reader*>(context);
        const std::size_t n = std::min(bytes, reader->body->size() - reader->at);
        std::memcpy(buffer, reader->body->data() + reader->at, n);
        reader->at += n;
        return static_cast<ssize_t>(n);
    }
    // Appends every byte ippWriteIO hands over to the output string.
    static ssize_t write_body(void* context, ipp_uchar_t* buffer, size_t bytes) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
        return static_cast<ssize_t>(bytes);
    }

    // Parses the request and builds a response to it with ippNewResponse. kUnknown gets a
    // not-found status and no attributes. Any other answer adds the three queue attributes from
    // its comma fields, e.g. "stopped,paused,true" gives a stopped state, reason "paused" and
    // accepting jobs.
    std::string reply(const std::string& body) const {
        Reader reader{&body, 0};
        ipp_t* request = ippNew();
        ippReadIO(&reader, read_body, 1, nullptr, request);
        ipp_t* response = ippNewResponse(request);
        ippDelete(request);
        if (answer_ == kUnknown) {
            ippSetStatusCode(response, IPP_STATUS_ERROR_NOT_FOUND);
        } else {
            const std::vector<std::string> fields = split(answer_);
            // Any first field other than "stopped" reads as idle; at() throws if the answer has
            // fewer than three fields.
            const ipp_pstate_t state = fields.at(0) == "stopped" ? IPP_PSTATE_STOPPED : IPP_PSTATE_IDLE;
            ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", state);
            ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons", nullptr,
                         fields.at(1).c_str());
            ippAddBoolean(response, IPP_TAG_PRINTER, "printer-is-accepting-jobs", fields.at(2) == "true" ? 1 : 0);
        }
        std::string out;
        ippWriteIO(&out, write_body, 1, nullptr, response);
        ippDelete(response);
        return out;
    }

    // Splits at every comma: "idle,none,true" gives three fields, text with no comma gives one,
    // and a trailing comma gives an empty last field.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
            fields.push_back(text.substr(start, comma - start));
        }
        fields.push_back(text.substr(start));
        return fields;
    }

    const std::string answer_;
    testing::TestServer server_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool ending_ = false;
};

// One row of the table below; each member is set per case.
struct Case {
    std::string name;
    Operation operation;
    // Tool name to the script body run by /bin/sh; a tool not listed is not installed.
    std::map<std::string, std::string> tools;
    std::optional<std::string> error;  // nullopt: success
    std::string last_log;              // the last line logged, without its time
    std::vector<std::string> ran;      // the tools that were started, in order
    // What the stand-in spooler answers when asked for the queue's state:
    // "state,reasons,accepting", or one of the k... answers below.
    std::string queue = kNobody;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // Copies the value passed in, so a temporary string can be used.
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
    // Writes one script per listed tool; an empty map leaves the folder empty, so no tool can be
    // found on PATH.
    for (const auto& [tool, body] : tools) {
        const fs::path file = folder / tool;
        // chmod 0755 makes the script executable so it can be run by name.
        testing::write_file(file, "#!/bin/sh\necho " + tool + " >> '" + (folder / "ran").string() + "'\n" + body + "\n");
        ::chmod(file.c_str(), 0755);
    }
}

// A missing file gives no lines, meaning no tool ran; text after the last newline is not counted.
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

// Returns "" when nothing was logged; otherwise the last line after its "] " prefix.
std::string last_log_text() {
    const auto logs = get_latest_logs();
    if (logs.empty()) return "";
    return logs.back().substr(logs.back().find("] ") + 2);
}

const std::string kMissing = "No such file or directory (os error 2)";
const std::string kLpRefusal = "lp: Error - The printer or class does not exist.\n";

TEST(StandInTools, MissingFailingAndKilledToolsGiveTheirTexts) {
    // A spooler that does not answer costs a second, not the program's ten.
    struct ShorterLimit {
        ToolLimits saved = tool_limits();
        ShorterLimit() {
            ToolLimits shorter = saved;
            shorter.tool = std::chrono::seconds(1);
            set_tool_limits(shorter);
        }
        ~ShorterLimit() { set_tool_limits(saved); }
    } shorter_limit;
    testing::TestServer server;
    server.server().Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("%PDF-1.4 stand-in", "application/pdf");
    });
    server.start();

    const std::string ok = "exit 0";
    // An untitled job (no journal entry names it) is not held: one lp call,
    // and no release that anything would have to clear up after a kill.
    const std::string lp_ok = "case \"$*\" in *'-H '*) exit 3;; esac\necho 'request id is POS80-1 (1 file(s))'";
    // The stand-in spooler's answers to the queue's state.
    const std::string ready = "idle,none,true";
    const std::string stopped = "stopped,paused,true";
    const std::string rejecting = "idle,none,false";
    const std::string unknown = kUnknown;
    // The refusal text shared by every case where the queue gate says no.
    const std::string not_available = "Printer 'POS80' is not available or not responding";
    // Each row gives name, operation, tools, expected error, last log, tools run, and spooler
    // answer. lp_ok exits 3 whenever its arguments contain "-H ", so any case that holds a job
    // fails. An empty `ran` where lp is installed shows the gate refused before lp started. The
    // timeout texts follow from the one-second limit above.
    const std::vector<Case> cases = {
        {"raw: every tool answers", Operation::Raw, {{"lp", lp_ok}}, std::nullopt,
         "✅ Print command executed successfully", {"lp"}, ready},
        {"raw: the spooler does not know the printer", Operation::Raw, {{"lp", ok}},
         not_available, "Printing raw data to printer: POS80", {}, unknown},
        {"raw: the spooler cannot be reached", Operation::Raw, {{"lp", ok}}, not_available,
         "Printing raw data to printer: POS80", {}, kNobody},
        {"raw: the spooler does not answer in time", Operation::Raw, {{"lp", ok}}, "ipptool timed out after 1 second",
         "Printing raw data to printer: POS80", {}, kHangs},
        {"text: the spooler does not answer in time", Operation::Text, {{"lp", ok}},
         "ipptool timed out after 1 second", "Running lp command for printer: 'POS80'", {}, kHangs},
        {"raw: the queue is stopped", Operation::Raw, {{"lp", ok}}, not_available,
         "Printing raw data to printer: POS80", {}, stopped},
        {"raw: the queue rejects jobs", Operation::Raw, {{"lp", ok}}, not_available,
         "Printing raw data to printer: POS80", {}, rejecting},
        {"raw: no lp", Operation::Raw, {}, "Failed to execute lp command: " + kMissing,
         "Printing raw data to printer: POS80", {}, ready},
        {"raw: no tools at all", Operation::Raw, {}, "Failed to execute lp command: " + kMissing,
         "Printing raw data to printer: POS80", {}, ready},
        {"raw: lp fails with one line", Operation::Raw,
         {{"lp", "echo 'request refused'; echo 'lp: Error - The printer or class does not exist.' >&2; exit 1"}},
         "Print failed: exit status: 1 - " + kLpRefusal,
         "❌ Print failed - Status: exit status: 1, Stderr: " + kLpRefusal + ", Stdout: request refused\n",
         {"lp"}, ready},
        {"raw: lp killed", Operation::Raw, {{"lp", "kill -KILL $$"}},
         "Print failed: signal: 9 (SIGKILL) - ", "❌ Print failed - Status: signal: 9 (SIGKILL), Stderr: , Stdout: ",
         {"lp"}, ready},
        {"text: lp prints", Operation::Text, {{"lp", lp_ok}}, std::nullopt,
         "✅ lp print completed successfully", {"lp"}, ready},
        {"text: the queue is stopped", Operation::Text, {{"lp", ok}}, not_available,
         "Running lp command for printer: 'POS80'", {}, stopped},
        {"text: an unknown queue is left to lp", Operation::Text,
         {{"lp", "echo 'lp: Error - The printer or class does not exist.' >&2; exit 1"}},
         "lp print failed: " + kLpRefusal + " (stdout: )", "lp print failed: " + kLpRefusal + " (stdout: )",
         {"lp"}, unknown},
        {"pdf: lp prints", Operation::Pdf, {{"lp", lp_ok}}, std::nullopt, "✅ PDF from URL printed successfully",
         {"lp"}},
        {"pdf: the queue is stopped", Operation::Pdf, {{"lp", lp_ok}},
         "Failed to print PDF from URL: " + not_available, "❌ Failed to print PDF from URL: " + not_available,
         {}, stopped},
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

    // Each case gets a fresh tool folder and temp folder, so ran files and leftovers cannot leak
    // between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tools;
        TempDir temp;
        install_tools(tools.path(), c.tools);
        // PATH is only the tool folder, so no system tool can stand in for a missing one.
        const ScopedEnv path("PATH", tools.path().string());
        // TMPDIR points at an empty folder so that any file left behind shows up in the final
        // check.
        const ScopedEnv tmpdir("TMPDIR", temp.path().string());
        // Declared before the CUPS_SERVER ScopedEnv, so that variable is restored before the
        // spooler is destroyed.
        std::optional<StandInSpooler> spooler;
        // Port 1 on the loopback: nothing listens there.
        std::string address = "127.0.0.1:1";
        // A spooler is started only when the case names an answer other than kNobody.
        if (c.queue != kNobody) address = spooler.emplace(c.queue).address();
        const ScopedEnv cups_server("CUPS_SERVER", address);
        // Cleared per case so last_log_text sees only this case's lines.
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
        // Compares the tools that started, in order; lp never started when the gate refused.
        EXPECT_EQ(lines_of(tools / "ran"), c.ran);
        // The file handed to lp is gone on every outcome.
        EXPECT_TRUE(fs::is_empty(temp.path()));
    }
}

}  // namespace
}  // namespace mirevale::printing
