// The real reader host of the Windows build (pdf_reader_windows.cpp) under
// Wine: it finds a reader's file by its wide name and waits for a reader run
// no longer than it was told, leaving a reader that does not end to itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/windows/pdf_reader.h"
#include "support/process_identity.h"
#include "windows_test_support.h"

namespace mirevale {

// The download-and-print flow is pdf_reader.cpp's, which needs the HTTP client
// (no Windows build here); the host's own file defines its caller, so the link
// needs a body. The flow itself is tested on Linux.
namespace windows {
Status download_and_print_pdf_via_readers(const std::string&, const std::string&, const ReaderHost&) {
    return make_error("not used here");
}
}  // namespace windows

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wintest::read_file;
using wintest::ScopedEnv;
using wintest::TempDir;
using wintest::to_utf8;

fs::path beside_this_program(const wchar_t* name) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    return fs::path(std::wstring(self, n)).parent_path() / name;
}

void end_process(std::int64_t pid) {
    const HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return;
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
}

TEST(ReaderHostWindows, FindsAReaderByItsWideName) {
    TempDir dir;
    const fs::path folder = dir.path() / fs::u8path("K\xC3\xBC\x63he Kasse \xE2\x82\xAC");
    fs::create_directories(folder);
    const fs::path reader = folder / fs::u8path("\xE5\xBC\xA0\xE4\xB8\x89.exe");
    fs::copy_file(beside_this_program(L"fake_reader.exe"), reader);
    const windows::ReaderHost host = windows::system_reader_host();
    EXPECT_TRUE(host.program_exists(to_utf8(reader)));
    EXPECT_FALSE(host.program_exists(to_utf8(folder / "gone.exe")));
}

// A reader that never ends is waited for only as long as the host was told;
// the wait is watched from outside, so a host that waits without end fails
// here (after its reader is ended) rather than hanging the suite.
TEST(ReaderHostWindows, AReaderRunIsWaitedForNoLongerThanTheHostsLimit) {
    TempDir dir;
    const fs::path out = dir.path() / "record.txt";
    const ScopedEnv record(L"MIREVALE_FAKE_READER_OUT", to_utf8(out));
    const ScopedEnv sleep(L"MIREVALE_FAKE_READER_SLEEP_MS", std::string("600000"));
    const windows::ReaderHost host = windows::system_reader_host(300ms);
    std::packaged_task<windows::ReaderRun()> task(
        [&] { return host.run(to_utf8(beside_this_program(L"fake_reader.exe")), {"-print-to", "POS80"}); });
    std::future<windows::ReaderRun> run = task.get_future();
    std::thread waiter(std::move(task));
    const bool ended_in_time = run.wait_for(60s) == std::future_status::ready;
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) Sleep(10);
    ASSERT_TRUE(fs::exists(out)) << "the reader never started";
    const std::int64_t pid = std::stoll(read_file(out));
    const bool still_running = !process_start_of(pid).empty();
    end_process(pid);
    waiter.join();
    ASSERT_TRUE(ended_in_time) << "the host still waited for the reader after 60 s";
    const windows::ReaderRun result = run.get();
    ASSERT_FALSE(result.start_error.has_value()) << *result.start_error;
    EXPECT_TRUE(result.left_running);
    EXPECT_TRUE(still_running) << "the reader is left to itself, not ended";
}

}  // namespace
}  // namespace mirevale
