// Starting the PDF readers under Wine, with a stand-in reader
// (fake_reader_windows.cpp): the arguments arrive unchanged, the exit code
// comes back, a failed start is the system's text with its code, and a reader
// that does not end is left running at the limit. Also the temporary PDF's
// path as the readers get it, and the start failures QProcess reports.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows/pdf_reader.h"
#include "support/process_identity.h"
#include "support/tempfile.h"
#include "support/windows_text.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wintest::from_utf8;
using wintest::read_file;
using wintest::ScopedEnv;
using wintest::TempDir;
using wintest::to_utf8;

// Finds fake_reader.exe in the folder of the running test program; the count GetModuleFileNameW
// returns trims the buffer, so the wide path holds exactly the module's path and no trailing
// nulls.
std::string fake_reader() {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    return to_utf8(fs::path(std::wstring(self, n)).parent_path() / "fake_reader.exe");
}

// The stand-in's record: its process id, then its arguments.
struct Record {
    std::int64_t pid = 0;
    std::vector<std::string> args;
};

// The first line of the record is parsed as the process id with std::stoll, which throws when that
// line is not a number; every later line becomes one argument, so an argument holding a line end
// would come back split in two. On an empty file the pid stays 0 and args stays empty.
Record record_of(const fs::path& file) {
    Record r;
    std::istringstream in(read_file(file));
    std::string line;
    if (std::getline(in, line)) r.pid = std::stoll(line);
    while (std::getline(in, line)) r.args.push_back(line);
    return r;
}

// Ends the process with exit code 1 and waits up to ten seconds for it to go; an id that no longer
// opens is skipped without a failure.
void end_process(std::int64_t pid) {
    const HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return;
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 10000);
    CloseHandle(h);
}

// Polls every 10 ms, at most 1000 times (about ten seconds), for the file to appear; nullopt when
// it never does.
std::optional<std::string> waited_for_record(const fs::path& file) {
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) Sleep(10);
    return fs::exists(file) ? std::optional(read_file(file)) : std::nullopt;
}

TEST(ReaderProcessWindows, ArgumentsArriveUnchangedAndTheExitCodeComesBack) {
    TempDir dir;
    const fs::path out = dir.path() / "record.txt";
    const ScopedEnv record(L"MIREVALE_FAKE_READER_OUT", to_utf8(out));
    // Built like the program's temporary print file: the temp folder text as reported, then a name
    // after a forward slash, so the reader must receive that mixed-separator text unchanged.
    const std::string pdf = temp_directory_as_reported() + "/temp_print_1765000000_a1b2.pdf";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string exit_code;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"SumatraPDF's arguments", {"-print-to", "K\xC3\xBC\x63he \"Bar\" 2", "-print-settings", "fit", pdf}, "0", 0},
        {"Acrobat's arguments", {"/t", pdf, "\xE5\xBC\xA0\xE4\xB8\x89 \xE2\x82\xAC"}, "1", 1},
        {"empty, trailing backslashes, quotes and tabs",
         {"", "a\\", "a b\\", "a\\\"b", "tab\there", "\\\\server\\share\\"},
         "3221225477",
         0xC0000005u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before each run so that the previous case's record cannot pass for this one.
        fs::remove(out);
        const ScopedEnv code(L"MIREVALE_FAKE_READER_EXIT", c.exit_code);
        const windows::ReaderRun run = windows::run_reader_process(fake_reader(), c.args, 60s);
        ASSERT_FALSE(run.start_error.has_value()) << *run.start_error;
        EXPECT_FALSE(run.left_running);
        EXPECT_EQ(run.exit_code, c.expected);
        // Equality with c.args shows each argument, the empty one included, arrived as one
        // argument with its exact bytes.
        EXPECT_EQ(record_of(out).args, c.args);
    }
}

TEST(ReaderProcessWindows, AFailedStartIsTheSystemsTextWithItsCode) {
    TempDir dir;
    const fs::path not_a_program = dir.path() / "reader.exe";
    wintest::write_file(not_a_program, "not a program");
    // A plain text file named .exe cannot start; the error must be exactly the text error_text
    // gives for ERROR_BAD_EXE_FORMAT.
    const windows::ReaderRun bad = windows::run_reader_process(to_utf8(not_a_program), {"a.pdf"}, 10s);
    ASSERT_TRUE(bad.start_error.has_value());
    EXPECT_EQ(*bad.start_error, win::error_text(ERROR_BAD_EXE_FORMAT));

    const windows::ReaderRun gone = windows::run_reader_process(to_utf8(dir.path() / "gone.exe"), {"a.pdf"}, 10s);
    ASSERT_TRUE(gone.start_error.has_value());
    EXPECT_EQ(*gone.start_error, win::error_text(ERROR_FILE_NOT_FOUND));

    // An argument with an embedded nul byte cannot go on a command line, so it is refused with a
    // fixed message instead of a system text.
    const windows::ReaderRun nul = windows::run_reader_process(fake_reader(), {std::string("a\0b", 3)}, 10s);
    ASSERT_TRUE(nul.start_error.has_value());
    EXPECT_EQ(*nul.start_error, "nul byte found in provided data");
}

// The wait ends at its limit; the reader goes on by itself.
TEST(ReaderProcessWindows, AReaderThatDoesNotEndIsLeftRunningAtTheLimit) {
    TempDir dir;
    const fs::path out = dir.path() / "record.txt";
    const ScopedEnv record(L"MIREVALE_FAKE_READER_OUT", to_utf8(out));
    const ScopedEnv sleep(L"MIREVALE_FAKE_READER_SLEEP_MS", std::string("600000"));
    const windows::ReaderRun run = windows::run_reader_process(fake_reader(), {"-print-to", "POS80"}, 200ms);
    ASSERT_FALSE(run.start_error.has_value()) << *run.start_error;
    EXPECT_TRUE(run.left_running);
    ASSERT_TRUE(waited_for_record(out).has_value());
    const Record r = record_of(out);
    // An empty result from process_start_of means the process is gone, so a non-empty one shows
    // the reader outlived the wait; the last check confirms end_process removed it.
    EXPECT_FALSE(process_start_of(r.pid).empty()) << "the reader still runs";
    end_process(r.pid);
    EXPECT_TRUE(process_start_of(r.pid).empty());
}

// As the Part builds it: the folder's text as reported, "/temp_print_", the
// seconds; written, found and deleted through that very text.
TEST(ReaderProcessWindows, TheTemporaryPdfPathKeepsTheSystemsFolderTextAndASlash) {
    const std::string reported = temp_directory_as_reported();
    ASSERT_FALSE(reported.empty());
    // The reported folder ends in a backslash, so appending "/temp_print_" puts both separators
    // side by side; the file must still be created there.
    EXPECT_EQ(reported.back(), '\\');
    std::string path;
    {
        // The TempFile lives only in this block; leaving the block destroys it, and the check
        // after the block shows that deletes the file at the same path text.
        auto file = TempFile::create_after(reported + "/temp_print_", ".pdf", "%PDF-1.4 body");
        ASSERT_TRUE(file.ok()) << file.error();
        path = file.value().path();
        EXPECT_EQ(path.rfind(reported + "/temp_print_", 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - 4), ".pdf");
        EXPECT_NE(GetFileAttributesW(win::wide(path).c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(read_file(from_utf8(path)), "%PDF-1.4 body");
    }
    EXPECT_EQ(GetFileAttributesW(win::wide(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

// QProcess keeps the code of a failed start to itself; the text it gives is
// turned back into "{message} (os error {code})".
TEST(StartErrorWindows, QProcessTextsBecomeTheSystemsTextWithItsCode) {
    // For each code, both forms a start failure text can take, the system message with a trailing
    // CRLF or "Unknown Windows error: N", must map back to error_text(code).
    for (const DWORD code :
         {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_PATH_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
          DWORD{ERROR_BAD_EXE_FORMAT}, DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{ERROR_INVALID_PARAMETER}}) {
        SCOPED_TRACE(code);
        const std::wstring message = win::system_message(code);
        ASSERT_FALSE(message.empty());
        EXPECT_EQ(win::start_error_text(L"Process failed to start: " + message + L"\r\n"), win::error_text(code));
        EXPECT_EQ(win::start_error_text(L"Process failed to start: Unknown Windows error: " + std::to_wstring(code)),
                  win::error_text(code));
    }
    // Texts with no recognisable system message pass through unchanged.
    EXPECT_EQ(win::start_error_text(L"No program defined"), "No program defined");
    EXPECT_EQ(win::start_error_text(L"Process failed to start: nothing the system says"),
              "Process failed to start: nothing the system says");
}

}  // namespace
}  // namespace mirevale
