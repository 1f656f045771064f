// The Job Object the process runner puts a limited child in (the image
// decoder), under Wine with the stand-in reader (fake_reader_windows.cpp) as
// the child: its limits as set, kill, and kill when the job's last handle
// closes. Wine accepts the limits but neither reports nor enforces them, so
// no case here counts on an allocation failing or reads them back.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process_job.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using win::LimitedJob;

// The stand-in, waiting ten minutes unless ended.
PROCESS_INFORMATION start_waiting_child() {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    const std::wstring program = (fs::path(std::wstring(self, n)).parent_path() / "fake_reader.exe").wstring();
    std::wstring command_line = L"\"" + program + L"\"";
    SetEnvironmentVariableW(L"MIREVALE_FAKE_READER_SLEEP_MS", L"600000");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &started)) {
        started = {};
    }
    SetEnvironmentVariableW(L"MIREVALE_FAKE_READER_SLEEP_MS", nullptr);
    if (started.hThread != nullptr) CloseHandle(started.hThread);
    return started;
}

bool ends_within_ten_seconds(HANDLE process) { return WaitForSingleObject(process, 10000) == WAIT_OBJECT_0; }

TEST(ProcessJobWindows, AChildRunsInItsJobWithItsLimitsAndIsKilled) {
    LimitedJob job({64ull * 1024 * 1024, 5});
    ASSERT_TRUE(job.ok()) << job.error();
    const PROCESS_INFORMATION child = start_waiting_child();
    ASSERT_NE(child.hProcess, nullptr);
    ASSERT_TRUE(job.add(child.dwProcessId)) << job.error();

    BOOL inside = FALSE;
    ASSERT_TRUE(IsProcessInJob(child.hProcess, job.handle(), &inside));
    EXPECT_TRUE(inside);
    // Its limits cannot be read back here: Wine 8 accepts them and answers
    // zero for every one (QueryInformationJobObject), and enforces none.
    // Still waiting: the kill ends it, with the code given.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), DWORD(WAIT_TIMEOUT));
    job.kill_all(7);
    ASSERT_TRUE(ends_within_ten_seconds(child.hProcess));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(child.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(child.hProcess);
}

TEST(ProcessJobWindows, ClosingTheJobEndsWhatRunsInIt) {
    PROCESS_INFORMATION child{};
    {
        LimitedJob job({0, 0});
        ASSERT_TRUE(job.ok()) << job.error();
        child = start_waiting_child();
        ASSERT_NE(child.hProcess, nullptr);
        ASSERT_TRUE(job.add(child.dwProcessId)) << job.error();
        EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), DWORD(WAIT_TIMEOUT));
    }
    EXPECT_TRUE(ends_within_ten_seconds(child.hProcess));
    CloseHandle(child.hProcess);
}

TEST(ProcessJobWindows, AProcessThatIsGoneIsNotAdded) {
    LimitedJob job({0, 0});
    ASSERT_TRUE(job.ok()) << job.error();
    const PROCESS_INFORMATION child = start_waiting_child();
    ASSERT_NE(child.hProcess, nullptr);
    ASSERT_TRUE(TerminateProcess(child.hProcess, 1));
    ASSERT_TRUE(ends_within_ten_seconds(child.hProcess));
    const DWORD pid = child.dwProcessId;
    CloseHandle(child.hProcess);
    EXPECT_FALSE(job.add(pid));
    EXPECT_NE(job.error().find("(os error "), std::string::npos) << job.error();
}

}  // namespace
}  // namespace mirevale
