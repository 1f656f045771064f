// Who owns a journal claim, on Windows: a process is its pid and its creation
// time, so a live owner is recognised, an ended one is not, and a pid that a
// new process has taken since (simulated by a creation time that differs) is
// not taken for the old owner.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/windows/pdf_reader.h"
#include "support/process_identity.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wintest::ScopedEnv;
using wintest::TempDir;
using wintest::to_utf8;

std::string creation_ticks(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    return std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

// A stand-in reader left running: a live process of our own making.
struct Child {
    DWORD pid = 0;
    HANDLE handle = nullptr;
    std::string problem;  // why there is none, in words
};

// The process id on the first line of the stand-in's record, 0 when that
// line is not one.
DWORD pid_in(const std::string& record) {
    const std::string line = record.substr(0, record.find('\n'));
    if (line.empty() || line.size() > 10 || line.find_first_not_of("0123456789") != std::string::npos) return 0;
    const unsigned long long pid = std::stoull(line);
    return pid <= 0xFFFFFFFFull ? static_cast<DWORD>(pid) : 0;
}

Child start_child(const TempDir& dir) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    const std::string reader = to_utf8(fs::path(std::wstring(self, n)).parent_path() / "fake_reader.exe");
    const fs::path out = dir.path() / "child.txt";
    const ScopedEnv record(L"MIREVALE_FAKE_READER_OUT", to_utf8(out));
    const ScopedEnv sleep(L"MIREVALE_FAKE_READER_SLEEP_MS", std::string("600000"));
    const windows::ReaderRun run = windows::run_reader_process(reader, {}, 0ms);
    Child child;
    if (run.start_error) {
        child.problem = "the stand-in reader did not start: " + *run.start_error;
        return child;
    }
    if (!run.left_running) {
        child.problem = "the stand-in reader ended at once, exit code " + std::to_string(run.exit_code);
        return child;
    }
    // The record appears whole (it is renamed into place), but a new
    // program's first start in a fresh Wine prefix may take many seconds.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < give_up) Sleep(10);
    if (!fs::exists(out)) {
        child.problem = "the stand-in reader wrote no record within a minute";
        return child;
    }
    const std::string text = wintest::read_file(out);
    child.pid = pid_in(text);
    if (child.pid == 0) {
        child.problem = "the stand-in reader's record names no process: \"" + text + "\"";
        return child;
    }
    child.handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child.pid);
    if (child.handle == nullptr) child.problem = "process " + std::to_string(child.pid) + " could not be opened";
    return child;
}

TEST(ProcessIdentityWindows, ThisProcessIsItsPidAndItsCreationTime) {
    const ProcessIdentity self = current_process_identity();
    EXPECT_EQ(self.pid, static_cast<std::int64_t>(GetCurrentProcessId()));
    EXPECT_EQ(self.start, creation_ticks(GetCurrentProcess()));
    EXPECT_FALSE(self.start.empty());
    EXPECT_TRUE(process_alive(self));
}

TEST(ProcessIdentityWindows, ALiveOwnerIsKnownAnEndedOneAndAReusedPidAreNot) {
    TempDir dir;
    wintest::set_time_limit(std::chrono::seconds(180));
    const Child child = start_child(dir);
    ASSERT_NE(child.handle, nullptr) << child.problem;
    const std::string start = creation_ticks(child.handle);
    ASSERT_FALSE(start.empty());

    struct Case {
        const char* what;
        ProcessIdentity owner;
        bool alive;
    };
    const std::int64_t pid = child.pid;
    const Case live[] = {
        {"the live owner", {pid, start}, true},
        {"its pid, taken by a process that started later", {pid, std::to_string(std::stoull(start) + 1)}, false},
        {"its pid, taken by a process that started earlier",
         {pid, std::to_string(std::stoull(start) - 10'000'000)},
         false},
        {"an owner whose start was not known", {pid, ""}, false},
        {"no pid", {0, start}, false},
        {"a negative pid", {-1, start}, false},
    };
    EXPECT_EQ(process_start_of(pid), start);
    for (const Case& c : live) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(process_alive(c.owner), c.alive);
    }

    ASSERT_TRUE(TerminateProcess(child.handle, 1));
    ASSERT_EQ(WaitForSingleObject(child.handle, 10000), WAIT_OBJECT_0);
    // Ended, though our handle still keeps its process object.
    EXPECT_EQ(process_start_of(pid), "");
    EXPECT_FALSE(process_alive({pid, start}));
    CloseHandle(child.handle);
    EXPECT_EQ(process_start_of(pid), "");
    EXPECT_FALSE(process_alive({pid, start}));
}

}  // namespace
}  // namespace mirevale
