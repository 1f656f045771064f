/*
 * Reads the files a private CUPS server's capture backend writes for each job and lets tests wait
 * for those jobs. CaptureWatch records the capture folder's file names when it is built; now(),
 * next() and settled() then rescan the folder, skip those names and any marker job IDs recorded so
 * far, and return the jobs sorted by ID. settled() submits a uniquely worded marker with lp and
 * polls until it is captured, keeping only jobs captured before it. A global test environment
 * points TMPDIR at a fresh folder for the whole run, which temp_files() lists. read_printed_pdf
 * unwraps a PJL-wrapped PDF capture and runs pdfinfo on it for its page count and MediaBox sizes.
 */
#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace mirevale::testing {

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. When the file cannot be opened nothing is copied and the
// result is empty, so a job whose .args or .type file is absent gets an empty field.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An unset variable gives an empty path. scan() then finds nothing and cups_server_ready() fails
// the test.
fs::path capture_dir() {
    const char* d = std::getenv("MIREVALE_CAPTURE_DIR");
    return d ? fs::path(d) : fs::path();
}

// The greedy (.+) runs up to the last "-<digits>.data", so queue names that contain hyphens still
// split correctly: "Kitchen_2-7.data" gives queue "Kitchen_2" and ID 7. The queue must match
// exactly, so "Bar" does not pick up "Bar2-3.data". Only the .data name is checked against `seen`,
// and a folder that cannot be opened yields no entries.
std::vector<CapturedJob> scan(const fs::path& dir, const std::set<std::string>& seen, const std::string& queue) {
    std::vector<CapturedJob> jobs;
    if (dir.empty()) return jobs;
    const std::regex name(R"((.+)-(\d+)\.data)");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(file, m, name) || m[1] != queue || seen.count(file)) continue;
        CapturedJob job;
        job.queue = queue;
        job.id = std::stoi(m[2]);
        job.data = slurp(entry.path());
        // The digits are reused exactly as written in the .data name, so the .args and .type names
        // line up even when the ID has leading zeros.
        const fs::path base = dir / (queue + "-" + m[2].str());
        job.args = slurp(base.string() + ".args");
        job.type = slurp(base.string() + ".type");
        jobs.push_back(std::move(job));
    }
    // Directory order is unspecified, so jobs are sorted by numeric ID. With this sort, ID 10
    // comes after ID 9, which a sort by file name would not give.
    std::sort(jobs.begin(), jobs.end(), [](const CapturedJob& a, const CapturedJob& b) { return a.id < b.id; });
    return jobs;
}

// The folder TMPDIR points at for the whole run ("" until it is made).
std::string& temp_folder() {
    static std::string dir;
    return dir;
}

// The suite's temporary print files go to a folder of their own, so tests can
// see that none is left behind. Without it those checks would look at nothing:
// the run stops here instead.
class TempFolderEnvironment : public ::testing::Environment {
public:
    // mkdtemp rewrites the XXXXXX in `pattern` in place, so afterwards `pattern` holds the path of
    // the folder it made. FAIL() returns from SetUp before temp_folder() and TMPDIR are set, so
    // temp_files() then fails every test that checks for left-over files.
    void SetUp() override {
        char pattern[] = "/tmp/mirevale-cups-tmp.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            // errno is copied first because the stream insertions that follow may change it.
            const int error = errno;
            FAIL() << "cannot make the suite's temporary folder " << pattern << ": " << std::strerror(error);
        }
        // temp_folder() and TMPDIR are both set to the same path. temp_files() compares the two,
        // so a later change of TMPDIR is caught.
        temp_folder() = pattern;
        ::setenv("TMPDIR", pattern, 1);
    }
    // The error_code overload is used so that a folder which cannot be removed does not throw
    // while the run is ending.
    void TearDown() override {
        std::error_code ec;
        if (!temp_folder().empty()) fs::remove_all(temp_folder(), ec);
    }
};

// Registering during static initialisation makes googletest call SetUp before the first test.
// googletest takes ownership of the environment; the pointer is kept only so that the call runs.
[[maybe_unused]] ::testing::Environment* const kTempFolder =
    ::testing::AddGlobalTestEnvironment(new TempFolderEnvironment);

}  // namespace

// Every file name present at construction is recorded, .args and .type files included, although
// scan() compares only .data names against the set.
CaptureWatch::CaptureWatch() : dir_(capture_dir()) {
    std::error_code ec;
    if (dir_.empty()) return;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) seen_.insert(entry.path().filename().string());
}

// Drops any job whose ID an earlier settled() recorded as a marker, so that marker never shows up
// as printed output later.
std::vector<CapturedJob> CaptureWatch::now(const std::string& queue) {
    std::vector<CapturedJob> jobs = scan(dir_, seen_, queue);
    std::erase_if(jobs, [this](const CapturedJob& job) { return markers_.count(job.id) != 0; });
    return jobs;
}

// The counter is static and atomic, so it is shared by every CaptureWatch. Together with the
// process ID it makes each marker text unique in the run, for example "capture marker 1234-1\n",
// and the text is later matched byte for byte.
std::vector<CapturedJob> CaptureWatch::settled(const std::string& queue, std::chrono::milliseconds limit) {
    static std::atomic<int> count{0};
    const std::string text = "capture marker " + std::to_string(::getpid()) + "-" + std::to_string(++count) + "\n";
    process::Command lp;
    lp.program = "/usr/bin/lp";  // the real one, also where a test puts a stand-in on PATH
    // The raw option sends the text through unfiltered, so the captured data can equal `text`
    // exactly.
    lp.args = {"-d", queue, "-o", "raw"};
    lp.stdin_data = text;
    // lp keeps standard input in a file of its own meanwhile: not in the suite's folder.
    lp.env = {{"LC_ALL", "C"}, {"TMPDIR", "/tmp"}};
    lp.timeout = std::chrono::seconds(20);
    const process::Outcome submitted = process::run(lp);
    // When lp fails, the test is marked failed and the jobs captured so far are returned without
    // any waiting.
    if (!submitted.success()) {
        ADD_FAILURE() << "the marker job could not be submitted to " << queue << ": " << submitted.status_text() << " "
                      << submitted.stderr_bytes;
        return now(queue);
    }
    // Polls every 20 ms. The deadline is checked only after a scan, so even a zero limit gets one
    // look at the folder.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::vector<CapturedJob> jobs = scan(dir_, seen_, queue);
        const auto marker =
            std::find_if(jobs.begin(), jobs.end(), [&](const CapturedJob& job) { return job.data == text; });
        if (marker != jobs.end()) {
            markers_.insert(marker->id);
            const int marker_id = marker->id;
            // Drops the marker, anything with a higher ID and earlier markers. Example: with jobs
            // 10, 11, 12 and 13 and the marker at 12, the result is 10 and 11.
            std::erase_if(jobs, [&](const CapturedJob& job) { return job.id >= marker_id || markers_.count(job.id); });
            return jobs;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the marker job on " << queue << " was not captured within " << limit.count() << " ms";
            return now(queue);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns every new job found, which can be more than `count`. A `count` of zero returns after the
// first scan without sleeping.
std::vector<CapturedJob> CaptureWatch::next(const std::string& queue, std::size_t count,
                                            std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<CapturedJob> jobs = now(queue);
    while (jobs.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        jobs = now(queue);
    }
    return jobs;
}

// The C locale keeps the tools' messages in the wording the tests compare against. Each tool run
// is limited to 20 seconds.
process::Outcome cups_tool(const std::string& program, std::vector<std::string> args) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.env.emplace_back("LC_ALL", "C");
    command.timeout = std::chrono::seconds(20);
    return process::run(command);
}

// When cupsdisable fails, stopped_ stays false, so start() and the destructor run nothing.
StoppedQueue::StoppedQueue(std::string queue) : queue_(std::move(queue)) {
    stopped_ = cups_tool("cupsdisable", {queue_}).success();
}

// The result is ignored here; this call restarts the queue even when a test assertion returned
// early.
StoppedQueue::~StoppedQueue() { start(); }

// After a successful cupsenable, stopped_ is false, so further calls and the destructor do
// nothing. After a failure it stays true, so the destructor tries again.
bool StoppedQueue::start() {
    if (!stopped_) return true;
    stopped_ = !cups_tool("cupsenable", {queue_}).success();
    return !stopped_;
}

// Only checks that CUPS_SERVER is set and a capture folder is named; whether the server answers is
// not checked here.
bool cups_server_ready() {
    if (std::getenv("CUPS_SERVER") == nullptr || capture_dir().empty()) {
        ADD_FAILURE() << "The cups suite needs the private CUPS server: run it through scripts/with-services.sh";
        return false;
    }
    return true;
}

std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    const std::string& dir = temp_folder();
    const char* tmpdir = std::getenv("TMPDIR");
    // On a mismatch a placeholder name is returned along with the failure, so a test that expects
    // an empty list fails twice over instead of passing on nothing.
    if (dir.empty() || tmpdir == nullptr || dir != tmpdir) {
        ADD_FAILURE() << "TMPDIR is not the suite's own temporary folder (it is "
                      << (tmpdir ? tmpdir : "unset") << "): nothing to check for left-over files";
        names.emplace_back("<no temporary folder of the suite's own>");
        return names;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    // When the folder cannot be opened the loop runs zero times and `ec` carries the reason.
    if (ec) {
        ADD_FAILURE() << "cannot list " << dir << ": " << ec.message();
        names.emplace_back("<unreadable temporary folder>");
    }
    return names;
}

namespace {

// The file goes to /tmp by a fixed path, outside the suite's TMPDIR folder, so it never shows up
// in temp_files().
std::string pdfinfo_of(const std::string& document, std::string& problem) {
    char path[] = "/tmp/mirevale-printed-pdf.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        problem = std::string("cannot make a file for pdfinfo: ") + std::strerror(errno);
        return "";
    }
    ::close(fd);
    {
        // The descriptor was closed, but the file mkstemp created keeps its name reserved while
        // the document is written to it by path.
        std::ofstream out(path, std::ios::binary);
        out << document;
    }
    process::Command info;
    info.program = "pdfinfo";
    // -box lists each page's boxes, and pages 1 to 100000 are asked for so that every page of any
    // test document is listed.
    info.args = {"-box", "-f", "1", "-l", "100000", path};
    info.env.emplace_back("LC_ALL", "C");
    info.timeout = std::chrono::seconds(20);
    const process::Outcome o = process::run(info);
    ::unlink(path);
    if (!o.success()) {
        // start_error is set when pdfinfo could not be started at all; otherwise the exit status
        // is reported.
        problem = "pdfinfo cannot read the document (" + (o.start_error ? *o.start_error : o.status_text()) + "): " +
                  o.stderr_bytes;
        return "";
    }
    return o.stdout_bytes;
}

}  // namespace

// Each check stores its reason in `problem` and returns at once, so `document`, `pages` and
// `media` hold only what was read before the first failure.
PrintedPdf read_printed_pdf(const std::string& captured) {
    PrintedPdf pdf;
    // The driver wraps the document in a PJL job: a universal exit and "@PJL"
    // lines, the document after "ENTER LANGUAGE = PDF", another universal exit after it.
    const std::string uel = "\x1B%-12345X";
    const std::string enter = "@PJL ENTER LANGUAGE = PDF\n";
    if (!captured.starts_with(uel + "@PJL")) {
        pdf.problem = captured.empty() ? "the capture holds no bytes: the driver's filters did not run"
                                       : "the capture does not start a PJL job: " + captured.substr(0, 40);
        return pdf;
    }
    const std::size_t entered = captured.find(enter);
    if (entered == std::string::npos) {
        pdf.problem = "the PJL job never enters the PDF language";
        return pdf;
    }
    const std::size_t start = entered + enter.size();
    // The search starts after the document's first byte, so the universal exit that opens the job
    // is not found again.
    const std::size_t end = captured.find(uel, start);
    if (end == std::string::npos) {
        pdf.problem = "the PJL job does not end after the document";
        return pdf;
    }
    pdf.document = captured.substr(start, end - start);
    if (!pdf.document.starts_with("%PDF-")) {
        pdf.problem = "the document does not start with %PDF-: " + pdf.document.substr(0, 20);
        return pdf;
    }
    const std::size_t eof = pdf.document.rfind("%%EOF");
    // Only CR and LF may follow the last "%%EOF". "...%%EOF\r\n" passes and "...%%EOF\nx" fails.
    // When "%%EOF" ends the string, eof + 5 equals its size and nothing is left to find.
    if (eof == std::string::npos || pdf.document.find_first_not_of("\r\n", eof + 5) != std::string::npos) {
        pdf.problem = "the document does not end with %%EOF";
        return pdf;
    }
    // pdfinfo_of writes its reason into pdf.problem on failure, which is why `problem` is checked
    // right after the call.
    const std::string info = pdfinfo_of(pdf.document, pdf.problem);
    if (!pdf.problem.empty()) return pdf;
    std::smatch m;
    // The leading newline ties the match to the start of a line. When no such line is found,
    // `pages` stays 0 and the check below fails.
    if (std::regex_search(info, m, std::regex(R"(\nPages:\s+(\d+)\n)"))) pdf.pages = std::stoi(m[1]);
    const std::regex box(R"(Page\s+\d+ MediaBox:\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+))");
    for (auto it = std::sregex_iterator(info.begin(), info.end(), box); it != std::sregex_iterator(); ++it) {
        const auto& b = *it;
        // The four numbers are x1 y1 x2 y2, so width is x2 - x1 and height is y2 - y1. "MediaBox:
        // 0.00 0.00 200.00 200.00" gives (200, 200).
        pdf.media.emplace_back(std::stod(b[3]) - std::stod(b[1]), std::stod(b[4]) - std::stod(b[2]));
    }
    // A box count that differs from the page count, or zero pages, is reported with pdfinfo's full
    // output attached.
    if (pdf.pages == 0 || static_cast<int>(pdf.media.size()) != pdf.pages) {
        pdf.problem = "pdfinfo gave " + std::to_string(pdf.pages) + " pages and " + std::to_string(pdf.media.size()) +
                      " page boxes:\n" + info;
    }
    return pdf;
}

}  // namespace mirevale::testing
