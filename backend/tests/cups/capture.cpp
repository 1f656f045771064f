#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace mirevale::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path capture_dir() {
    const char* d = std::getenv("MIREVALE_CAPTURE_DIR");
    return d ? fs::path(d) : fs::path();
}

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
        const fs::path base = dir / (queue + "-" + m[2].str());
        job.args = slurp(base.string() + ".args");
        job.type = slurp(base.string() + ".type");
        jobs.push_back(std::move(job));
    }
    std::sort(jobs.begin(), jobs.end(), [](const CapturedJob& a, const CapturedJob& b) { return a.id < b.id; });
    return jobs;
}

// The suite's temporary print files go to a folder of their own, so tests can
// see that none is left behind.
class TempFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/mirevale-cups-tmp.XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
            ::setenv("TMPDIR", pattern, 1);
        }
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const kTempFolder =
    ::testing::AddGlobalTestEnvironment(new TempFolderEnvironment);

}  // namespace

CaptureWatch::CaptureWatch() : dir_(capture_dir()) {
    std::error_code ec;
    if (dir_.empty()) return;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) seen_.insert(entry.path().filename().string());
}

std::vector<CapturedJob> CaptureWatch::now(const std::string& queue) { return scan(dir_, seen_, queue); }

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

process::Outcome cups_tool(const std::string& program, std::vector<std::string> args) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.env.emplace_back("LC_ALL", "C");
    command.timeout = std::chrono::seconds(20);
    return process::run(command);
}

bool cups_server_ready() {
    if (std::getenv("CUPS_SERVER") == nullptr || capture_dir().empty()) {
        ADD_FAILURE() << "The cups suite needs the private CUPS server: run it through scripts/with-services.sh";
        return false;
    }
    return true;
}

std::vector<std::string> temp_files() {
    std::vector<std::string> names;
    const char* d = std::getenv("TMPDIR");
    if (d == nullptr) return names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(d, ec)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace mirevale::testing
