// The process runner's Windows body under Wine, with a stand-in child
// (runner_child_windows.cpp): bytes in and out unchanged, large outputs on
// both pipes whole every time, input streamed while the child writes on
// either pipe, exit codes and faults, start errors, the PATH and PATHEXT
// lookup in a folder named in UTF-8, batch scripts refused, variables added,
// the deadline, the cancel, a sink that says stop, a system call that fails,
// a run that ends with its child while a grandchild holds the output, no
// handle inherited but the child's own, and the Job Object: every child in it
// from its first instruction, and what it started ended with the run.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in_support.h"
#include "support/process.h"
#include "support/process_calls_windows.h"
#include "support/windows_text.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using process::Command;
using process::Outcome;
using wintest::from_utf8;
using wintest::to_utf8;

// The exit code the runner gives a child it ends.
constexpr int kKilled = 0xF291;

fs::path beside_this_program(const wchar_t* name) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    return fs::path(std::wstring(self, n)).parent_path() / name;
}

Command child(std::vector<std::string> args) {
    Command command;
    command.program = to_utf8(beside_this_program(L"runner_child.exe"));
    command.args = std::move(args);
    return command;
}

TEST(ProcessWindows, OutputArrivesByteForByte) {
    const Outcome out = process::run(child({"bytes"}));
    ASSERT_TRUE(out.started()) << *out.start_error;
    EXPECT_TRUE(out.success()) << out.status_text();
    EXPECT_EQ(out.stdout_bytes, std::string("a\r\nb\x1a\0c\n", 8));
    EXPECT_EQ(out.stderr_bytes, "err\r\n");
}

TEST(ProcessWindows, ExitCodesAndFaults) {
    struct Case {
        const char* code;
        bool normal;
        int value;
        const char* text;
    };
    const Case cases[] = {
        {"0", true, 0, "exit status: 0"},
        {"1", true, 1, "exit status: 1"},
        {"255", true, 255, "exit status: 255"},
        // exit(-1) is the program's own word.
        {"4294967295", true, -1, "exit status: -1"},
        // A fault or an exception nobody caught is a crash, as is the
        // runner's own kill: an access violation, a C++ exception, a .NET one.
        {"3221225477", false, static_cast<int>(0xC0000005u), "signal: -1073741819"},
        {"3765269347", false, static_cast<int>(0xE06D7363u), "signal: -529697949"},
        {"3762504530", false, static_cast<int>(0xE0434352u), "signal: -532462766"},
        {"2147483651", false, static_cast<int>(0x80000003u), "signal: -2147483645"},
        {"62097", false, kKilled, "signal: 62097"},
    };
    for (const Case& c : cases) {
        const Outcome out = process::run(child({"exit", c.code}));
        ASSERT_TRUE(out.started()) << c.code;
        EXPECT_EQ(out.exited_normally, c.normal) << c.code;
        EXPECT_EQ(c.normal ? out.exit_code : out.signal, c.value) << c.code;
        EXPECT_EQ(out.status_text(), c.text) << c.code;
    }
}

TEST(ProcessWindows, ArgumentsArriveAsGiven) {
    const std::vector<std::string> args{"", "a b", "quote\"in", "back\\slash\\", "tail\\\\\" x", "Küche 张三 €"};
    std::vector<std::string> all{"args"};
    all.insert(all.end(), args.begin(), args.end());
    const Outcome out = process::run(child(all));
    ASSERT_TRUE(out.success()) << out.status_text();
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(out.stdout_bytes, expected);
}

// Bytes 0..255 over and over: 0D, 0A and 1A among them.
std::string every_byte(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST(ProcessWindows, InputIsStreamedWhileTheChildWrites) {
    // The child writes 1 MiB before it reads a byte, then echoes what it
    // reads: a runner that wrote all of its input first would wait for ever.
    const std::string input = every_byte(4 * 1024 * 1024 + 17);
    const std::string head(1024 * 1024, 'x');
    for (const bool as_source : {true, false}) {
        Command command = child({"echo"});
        std::size_t offset = 0;
        std::size_t pieces = 0;
        if (as_source) {
            command.stdin_source = [&]() -> std::string_view {
                const std::size_t n = std::min<std::size_t>(64 * 1024 + 3, input.size() - offset);
                const std::string_view piece(input.data() + offset, n);
                offset += n;
                if (n > 0) ++pieces;
                return piece;
            };
        } else {
            command.stdin_data = input;
        }
        // A runner that deadlocks fails here instead of hanging the suite.
        command.timeout = std::chrono::seconds(120);
        const Outcome out = process::run(command);
        ASSERT_FALSE(out.timed_out) << as_source;
        ASSERT_TRUE(out.success()) << as_source << " " << out.status_text();
        ASSERT_EQ(out.stdout_bytes.size(), head.size() + input.size()) << as_source;
        EXPECT_TRUE(out.stdout_bytes == head + input) << as_source;
        if (as_source) {
            EXPECT_EQ(offset, input.size());
            EXPECT_EQ(pieces, (input.size() + 64 * 1024 + 2) / (64 * 1024 + 3));
        }
    }
}

// How often each large stream runs: a tail lost now and then shows only over
// several runs.
constexpr int kRepeats = 20;
constexpr std::size_t kMiB = 1024 * 1024;

TEST(ProcessWindows, TwoLargeStreamsAtOnceArriveWholeEveryTime) {
    wintest::set_time_limit(std::chrono::seconds(600));
    constexpr std::size_t kSize = 32;
    const std::string expected_output = stand_in::pattern(1, 0, kSize * kMiB);
    const std::string expected_errors = stand_in::pattern(2, 0, kSize * kMiB);
    for (int run = 0; run < kRepeats; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Command command = child({"streams", std::to_string(kSize)});
        command.timeout = std::chrono::seconds(120);
        const Outcome out = process::run(command);
        ASSERT_FALSE(out.timed_out);
        ASSERT_TRUE(out.success()) << out.status_text();
        ASSERT_EQ(out.stdout_bytes.size(), expected_output.size());
        ASSERT_EQ(out.stderr_bytes.size(), expected_errors.size());
        ASSERT_TRUE(out.stdout_bytes == expected_output);
        ASSERT_TRUE(out.stderr_bytes == expected_errors);
    }
}

TEST(ProcessWindows, WhatTheChildLeftInThePipeAfterALargeOutputArrives) {
    // The runner's sink holds the loop until the child has ended with the
    // last of its output still in the pipe: read after its end, after more
    // than 16 MiB read while it ran.
    constexpr std::size_t kSize = 20 * kMiB + 4000;
    const std::string expected = stand_in::pattern(1, 0, kSize);
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Command command = child({"tail", "20"});
        std::string id;
        std::string output;
        bool held_until_it_ended = false;
        command.stderr_sink = [&](std::string_view piece) {
            id += piece;
            return true;
        };
        command.stdout_sink = [&](std::string_view piece) {
            output += piece;
            if (!held_until_it_ended && output.size() >= kSize - 4000 && output.size() < kSize &&
                id.find('\n') != std::string::npos) {
                const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(id)));
                held_until_it_ended = h != nullptr && WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
                if (h != nullptr) CloseHandle(h);
            }
            return true;
        };
        command.timeout = std::chrono::seconds(120);
        const Outcome out = process::run(command);
        ASSERT_TRUE(out.success()) << out.status_text();
        ASSERT_TRUE(held_until_it_ended) << output.size();
        ASSERT_EQ(output.size(), kSize);
        EXPECT_TRUE(output == expected);
    }
}

TEST(ProcessWindows, AFloodOnStderrWhileInputIsStillWrittenArrivesWhole) {
    // The child writes 4 MiB to stderr before it reads a byte of its 8 MiB
    // input: a runner that read stderr only once stdout ended, or wrote all
    // of the input first, would wait on it until the time limit.
    const std::string input = stand_in::pattern(3, 0, 8 * kMiB);
    Command command = child({"error-flood", "4"});
    command.stdin_data = input;
    command.timeout = std::chrono::seconds(60);
    const Outcome out = process::run(command);
    ASSERT_FALSE(out.timed_out);
    ASSERT_TRUE(out.success()) << out.status_text();
    ASSERT_EQ(out.stderr_bytes.size(), 4 * kMiB);
    EXPECT_TRUE(out.stderr_bytes == stand_in::pattern(2, 0, 4 * kMiB));
    ASSERT_EQ(out.stdout_bytes.size(), input.size());
    EXPECT_TRUE(out.stdout_bytes == input);
}

TEST(ProcessWindows, WithoutInputTheChildReadsNothing) {
    // Its input is NUL, not this program's: it ends at once.
    const Outcome out = process::run(child({"echo"}));
    ASSERT_TRUE(out.success()) << out.status_text();
    EXPECT_EQ(out.stdout_bytes, std::string(1024 * 1024, 'x'));
}

TEST(ProcessWindows, StartErrors) {
    wintest::TempDir dir;
    const fs::path not_a_program = dir.path() / "not-a-program.exe";
    wintest::write_file(not_a_program, "plain text, no program\r\n");
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"mirevale-no-such-tool", {}, "program not found"},
        {to_utf8(dir.path() / "missing" / "tool.exe"), {}, "program not found"},
        // A name with a folder is taken as given: no extension is added.
        {to_utf8(beside_this_program(L"runner_child")), {}, "program not found"},
        {to_utf8(beside_this_program(L"runner_child.exe")),
         {std::string("a\0b", 3)},
         "nul byte found in provided data"},
        {to_utf8(not_a_program), {}, "(os error 193)"},
    };
    for (const Case& c : cases) {
        Command command;
        command.program = c.program;
        command.args = c.args;
        const Outcome out = process::run(command);
        ASSERT_FALSE(out.started()) << c.program;
        if (c.error.front() == '(') {
            // The system's own words, then the code.
            EXPECT_TRUE(out.start_error->ends_with(" " + c.error)) << *out.start_error;
            EXPECT_GT(out.start_error->size(), c.error.size() + 1) << *out.start_error;
        } else {
            EXPECT_EQ(*out.start_error, c.error) << c.program;
        }
    }
}

TEST(ProcessWindows, BareNamesAreFoundOnPathWithPathext) {
    wintest::TempDir dir;
    const fs::path folder = dir.path() / from_utf8("Küche 张三");
    fs::create_directories(folder);
    fs::copy_file(beside_this_program(L"runner_child.exe"), folder / "stand-in-tool.exe");
    // A folder earlier on PATH that holds the name without a runnable extension.
    const fs::path decoy = dir.path() / "decoy";
    fs::create_directories(decoy);
    wintest::write_file(decoy / "stand-in-tool", "not a program");
    wintest::write_file(decoy / "stand-in-tool.txt", "not a program");
    const std::string path_variable = to_utf8(decoy) + ";;\"" + to_utf8(folder) + "\"";
    for (const std::string name : {"stand-in-tool", "stand-in-tool.exe", "STAND-IN-TOOL", "stand-in-tool.EXE"}) {
        Command command;
        command.program = name;
        command.args = {"args", "found"};
        command.env = {{"PATH", path_variable}};
        const Outcome out = process::run(command);
        ASSERT_TRUE(out.started()) << name << ": " << *out.start_error;
        EXPECT_EQ(out.stdout_bytes, "found\n") << name;
    }
    for (const std::string name : {"stand-in-tool.txt", "stand-in", "runner_child"}) {
        Command command;
        command.program = name;
        command.env = {{"PATH", path_variable}};
        const Outcome out = process::run(command);
        ASSERT_FALSE(out.started()) << name;
        EXPECT_EQ(*out.start_error, "program not found") << name;
    }
}

TEST(ProcessWindows, ABatchScriptIsNeverStarted) {
    // cmd would read its arguments again: "%OS%" expanded, "&ver" run.
    wintest::TempDir dir;
    const fs::path folder = dir.path() / "scripts";
    fs::create_directories(folder);
    wintest::write_file(folder / "tool.cmd", "@echo %*\r\n");
    wintest::write_file(folder / "other.bat", "@echo %*\r\n");
    const std::string path_variable = to_utf8(folder);
    struct Case {
        std::string program;
        fs::path found;
    };
    const Case cases[] = {
        {"tool", folder / "tool.cmd"},
        {"other", folder / "other.bat"},
        {"tool.cmd", folder / "tool.cmd"},
        // Named with its folder: taken as given, whatever the case.
        {to_utf8(folder / "OTHER.BAT"), folder / "OTHER.BAT"},
    };
    for (const Case& c : cases) {
        Command command;
        command.program = c.program;
        command.args = {"a%OS%b&ver"};
        command.env = {{"PATH", path_variable}};
        const Outcome out = process::run(command);
        ASSERT_FALSE(out.started()) << c.program << ": " << out.stdout_bytes;
        EXPECT_EQ(*out.start_error,
                  "the program found is a batch script (.bat or .cmd), which is never started: " + to_utf8(c.found))
            << c.program;
    }
}

TEST(ProcessWindows, APathGivenAsPathInAnyCaseIsTheOneSearched) {
    wintest::TempDir dir;
    fs::copy_file(beside_this_program(L"runner_child.exe"), dir.path() / "stand-in-tool.exe");
    for (const std::string name : {"Path", "path", "PATH"}) {
        Command command;
        command.program = "stand-in-tool";
        command.args = {"args", "found"};
        command.env = {{name, to_utf8(dir.path())}};
        const Outcome out = process::run(command);
        ASSERT_TRUE(out.started()) << name << ": " << *out.start_error;
        EXPECT_EQ(out.stdout_bytes, "found\n") << name;
    }
}

TEST(ProcessWindows, AProgramPathPastWhatWindowsStartsIsSaidInWords) {
    wintest::TempDir dir;
    fs::path folder = dir.path();
    while (folder.native().size() < 300) folder /= "a-folder-of-thirty-characters";
    std::error_code ec;
    fs::create_directories(folder, ec);
    ASSERT_FALSE(ec) << ec.message();
    const fs::path program = folder / "runner_child.exe";
    fs::copy_file(beside_this_program(L"runner_child.exe"), program, ec);
    ASSERT_FALSE(ec) << ec.message();
    const Outcome out = process::run(child({"args"}));
    ASSERT_TRUE(out.success()) << out.status_text();
    Command command;
    command.program = to_utf8(program);
    const Outcome long_one = process::run(command);
    ASSERT_FALSE(long_one.started());
    EXPECT_EQ(*long_one.start_error,
              "the program's path is " + std::to_string(program.native().size()) +
                  " characters long, and Windows starts none longer than 259: " + to_utf8(program));
}

TEST(ProcessWindows, VariablesAreAddedOnTopOfThisProgramsEnvironment) {
    wintest::ScopedEnv inherited(L"MIREVALE_RUNNER_INHERITED", std::string("from the program"));
    wintest::ScopedEnv replaced(L"MIREVALE_RUNNER_CASE", std::string("old"));
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"MIREVALE_RUNNER_ADDED", "Küche € 张三"},
        // Windows names ignore case: the addition replaces the variable.
        {"MIREVALE_RUNNER_CASE", "new"},
        {"MIREVALE_RUNNER_INHERITED", "from the program"},
    };
    for (const Case& c : cases) {
        Command command = child({"env", c.name});
        command.env = {{"MIREVALE_RUNNER_ADDED", "Küche € 张三"}, {"mirevale_runner_case", "new"}};
        const Outcome out = process::run(command);
        ASSERT_TRUE(out.success()) << c.name << " " << out.status_text();
        EXPECT_EQ(out.stdout_bytes, c.expected) << c.name;
    }
}

TEST(ProcessWindows, ForwardedOutputGoesWhereThisProgramsGoes) {
    wintest::TempDir dir;
    const fs::path file = dir.path() / "forwarded";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const HANDLE own_output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE own_errors = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, h);
    SetStdHandle(STD_ERROR_HANDLE, h);
    Command command = child({"bytes"});
    command.capture_output = false;
    const Outcome out = process::run(command);
    SetStdHandle(STD_OUTPUT_HANDLE, own_output);
    SetStdHandle(STD_ERROR_HANDLE, own_errors);
    CloseHandle(h);
    ASSERT_TRUE(out.success()) << out.status_text();
    EXPECT_EQ(out.stdout_bytes, "");
    EXPECT_EQ(out.stderr_bytes, "");
    EXPECT_EQ(wintest::read_file(file), std::string("a\r\nb\x1a\0c\nerr\r\n", 13));
}

TEST(ProcessWindows, AChildInheritsOnlyItsOwnHandles) {
    // An inheritable handle of this program, as the pipe ends another thread
    // is giving its own child at the same moment would be.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE other = CreateEventW(&inheritable, TRUE, TRUE, nullptr);
    ASSERT_NE(other, nullptr);
    const Outcome out = process::run(child({"holds", std::to_string(reinterpret_cast<std::uintptr_t>(other))}));
    CloseHandle(other);
    ASSERT_TRUE(out.success()) << out.status_text();
    EXPECT_EQ(out.stdout_bytes, "0");
}

// One of the runner's system calls made to fail as the system would, with
// the error `code`, until the end of the scope.
class FailingCall {
public:
    enum Which { event, wait, exit_code };
    FailingCall(Which which, DWORD code) : saved_(process::detail::system_calls()) {
        error = code;
        auto& calls = process::detail::system_calls();
        if (which == event)
            calls.create_event = [](LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) -> HANDLE {
                SetLastError(error);
                return nullptr;
            };
        if (which == wait)
            calls.wait = [](DWORD, const HANDLE*, BOOL, DWORD) -> DWORD {
                SetLastError(error);
                return WAIT_FAILED;
            };
        if (which == exit_code)
            calls.exit_code = [](HANDLE, LPDWORD) -> BOOL {
                SetLastError(error);
                return FALSE;
            };
    }
    ~FailingCall() { process::detail::system_calls() = saved_; }
    FailingCall(const FailingCall&) = delete;
    FailingCall& operator=(const FailingCall&) = delete;

private:
    static inline DWORD error = 0;
    process::detail::SystemCalls saved_;
};

TEST(ProcessWindows, ARefusedSystemCallEndsTheRunWithTheSystemsText) {
    struct Case {
        const char* what;
        FailingCall::Which which;
        DWORD code;
        std::vector<std::string> args;
        bool started;
    };
    const Case cases[] = {
        // Nothing starts that the runner could not watch.
        {"an event", FailingCall::event, ERROR_NOT_ENOUGH_MEMORY, {"sleep"}, false},
        // A wait that fails would fail again at once: the child is ended.
        {"the wait", FailingCall::wait, ERROR_INVALID_HANDLE, {"sleep"}, true},
        {"the exit code", FailingCall::exit_code, ERROR_ACCESS_DENIED, {"exit", "0"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = win::error_text(c.code);
        Outcome out;
        {
            FailingCall failing(c.which, c.code);
            Command command = child(c.args);
            command.timeout = std::chrono::seconds(20);
            out = process::run(command);
        }
        EXPECT_TRUE(text.ends_with("(os error " + std::to_string(c.code) + ")")) << text;
        EXPECT_GT(text.size(), std::string(" (os error 1)").size()) << text;
        EXPECT_FALSE(out.success());
        EXPECT_FALSE(out.timed_out);
        if (c.started) {
            ASSERT_TRUE(out.started()) << *out.start_error;
            EXPECT_EQ(out.run_error, text);
            EXPECT_EQ(out.status_text(), text);
        } else {
            EXPECT_EQ(out.start_error, text);
        }
    }
}

TEST(ProcessWindows, TheDeadlineOrTheCancelEndsTheChild) {
    struct Case {
        const char* what;
        bool by_deadline;
    };
    for (const Case& c : {Case{"the deadline", true}, Case{"the cancel", false}}) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> cancel{false};
        Command command = child({"sleep"});
        command.cancel = &cancel;
        if (c.by_deadline) {
            command.timeout = std::chrono::milliseconds(300);
        } else {
            // Raised once the child is surely running and waiting.
            command.stdout_sink = [&](std::string_view piece) {
                if (piece.find("ready") != std::string_view::npos) cancel = true;
                return true;
            };
        }
        const Outcome out = process::run(command);
        ASSERT_TRUE(out.started());
        EXPECT_EQ(out.timed_out, c.by_deadline);
        EXPECT_EQ(out.cancelled, !c.by_deadline);
        EXPECT_FALSE(out.exited_normally);
        EXPECT_EQ(out.signal, kKilled);
    }
}

TEST(ProcessWindows, ASinkThatSaysStopEndsTheRun) {
    Command command = child({"chatter"});
    int calls = 0;
    command.stdout_sink = [&](std::string_view) {
        ++calls;
        return false;
    };
    // A runner that no longer stops fails here, long before the child's guard.
    command.timeout = std::chrono::seconds(20);
    const Outcome out = process::run(command);
    ASSERT_TRUE(out.started());
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.exited_normally);
    EXPECT_EQ(out.signal, kKilled);
    // Refused once, never asked again.
    EXPECT_EQ(calls, 1);
}

TEST(ProcessWindows, EveryChildRunsInItsJobFromItsFirstInstruction) {
    for (const bool limited : {true, false}) {
        Command command = child({"in-job"});
        if (limited) command.limits = process::ProcessLimits{256ull * 1024 * 1024, 30};
        const Outcome out = process::run(command);
        ASSERT_TRUE(out.success()) << out.status_text();
        EXPECT_EQ(out.stdout_bytes, "1") << limited;
    }
}

// The grandchild `mode` starts, opened (while the run lasts, so that its id
// cannot have been reused) from the id the child writes on its first line.
struct Grandchild {
    HANDLE handle = nullptr;
    std::string line;
    ~Grandchild() {
        if (handle != nullptr) {
            TerminateProcess(handle, 1);
            CloseHandle(handle);
        }
    }
    std::function<bool(std::string_view)> sink(std::atomic<bool>* raise = nullptr) {
        return [this, raise](std::string_view piece) {
            line += piece;
            if (handle == nullptr && line.find('\n') != std::string::npos) {
                handle = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(line)));
                if (raise != nullptr) raise->store(true);
            }
            return true;
        };
    }
    bool ended() const { return WaitForSingleObject(handle, 20000) == WAIT_OBJECT_0; }
};

TEST(ProcessWindows, WhatAChildStartedEndsWithTheRunLimitsOrNot) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool limited;
        bool cancelled;
    };
    const Case cases[] = {
        {"ended, limited", {"grandchild"}, true, false},
        {"ended, no limits", {"grandchild"}, false, false},
        {"cancelled, no limits", {"grandchild", "stay"}, false, true},
        {"cancelled, limited", {"grandchild", "stay"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> cancel{false};
        Grandchild grandchild;
        Command command = child(c.args);
        if (c.limited) command.limits = process::ProcessLimits{0, 0};
        command.cancel = &cancel;
        command.stdout_sink = grandchild.sink(c.cancelled ? &cancel : nullptr);
        command.timeout = std::chrono::seconds(30);
        const Outcome out = process::run(command);
        ASSERT_TRUE(out.started()) << *out.start_error;
        EXPECT_FALSE(out.timed_out);
        EXPECT_EQ(out.cancelled, c.cancelled);
        if (!c.cancelled) {
            EXPECT_TRUE(out.success()) << out.status_text();
        }
        ASSERT_NE(grandchild.handle, nullptr) << grandchild.line;
        EXPECT_TRUE(grandchild.ended());
    }
}

TEST(ProcessWindows, TheRunEndsWithTheChildNotWithAGrandchildHoldingItsOutput) {
    // The grandchild holds the output pipe until its guard ends it, a minute
    // on: a run that waited for the pipe to close would pass its deadline.
    Grandchild grandchild;
    Command command = child({"grandchild", "inherit"});
    command.stdout_sink = grandchild.sink();
    command.timeout = std::chrono::seconds(30);
    const Outcome out = process::run(command);
    EXPECT_FALSE(out.timed_out);
    ASSERT_TRUE(out.success()) << out.status_text();
    ASSERT_NE(grandchild.handle, nullptr) << grandchild.line;
    // Its job ended it with the run.
    EXPECT_TRUE(grandchild.ended());
}

}  // namespace
}  // namespace mirevale
