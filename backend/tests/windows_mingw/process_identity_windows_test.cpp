// Who owns a journal claim, on Windows: a process is its pid and its creation
// time, so a live owner is recognised, an ended one is not, and a pid that a
// new process has taken since (simulated by a creation time that differs) is
// not taken for the old owner.
#include <windows.h>

#include <gtest/gtest.h>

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
};

Child start_child(const TempDir& dir) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    const std::string reader = to_utf8(fs::path(std::wstring(self, n)).parent_path() / "fake_reader.exe");
    const fs::path out = dir.path() / "child.txt";
    const ScopedEnv record(L"MIREVALE_FAKE_READER_OUT", to_utf8(out));
    const ScopedEnv sleep(L"MIREVALE_FAKE_READER_SLEEP_MS", std::string("600000"));
    const windows::ReaderRun run = windows::run_reader_process(reader, {}, 0ms);
    Child child;
    if (run.start_error || !run.left_running) return child;
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) Sleep(10);
    child.pid = static_cast<DWORD>(std::stoul(wintest::read_file(out)));
    child.handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child.pid);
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
    const Child child = start_child(dir);
    ASSERT_NE(child.pid, 0u);
    ASSERT_NE(child.handle, nullptr);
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
