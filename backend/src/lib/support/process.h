// Runs an outside program from a program name and an argument vector, never a
// shell string. The program is looked up on PATH (the PATH given in `env` when
// there is one, else the program's own); its output is captured.
//
// run() works on any thread (std::thread workers included), with or without a
// QCoreApplication and with or without an event loop running on the main thread.
// Linux and macOS: posix_spawn and poll(), waiting on the child's own pid (no
// SIGCHLD handler), because QProcess does not say whether a crashed child wrote
// a core. Windows: CreateProcessW, the child started suspended and resumed
// once it is in its Job Object, with overlapped pipes read and written on the
// calling thread (every callback of the command runs there). A run ends when
// the child ends: output a grandchild still holds open is not awaited.
//
// Start errors are the system's texts in the form "No such file or directory
// (os error 2)" (Windows: "program not found" for a program not found on PATH
// with PATHEXT's extensions, or a path with a folder that names no file); an
// argument, program name or variable holding a NUL byte gives
// "nul byte found in provided data" and nothing is started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevale::process {

// What a child may use. Windows: a Job Object holds the child to them (see
// process_job.h). Linux and macOS: not applied by the runner; a child that
// needs them sets them on itself (setrlimit) before it reads its input.
struct ProcessLimits {
    std::uint64_t memory_bytes = 0;  // committed memory; 0: no limit
    std::uint32_t cpu_seconds = 0;   // processor time; 0: no limit
};

struct Command {
    std::string program;
    std::vector<std::string> args;
    // Variables set for the child on top of the inherited environment (e.g. LC_ALL=C).
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> stdin_data;
    // Input fed as it is asked for, instead of stdin_data (which must then be
    // unset): called once the previous piece is written, it returns the next
    // (which must stay valid until the next call); an empty piece ends the
    // input. A large input is thus given without a copy, or as it arrives.
    std::function<std::string_view()> stdin_source;
    // Output handed over as it arrives instead of being collected in the
    // outcome's stdout_bytes / stderr_bytes (with capture_output). A sink that
    // returns false ends the run: the child is killed, `stopped` set, and that
    // sink is not called again.
    std::function<bool(std::string_view)> stdout_sink;
    std::function<bool(std::string_view)> stderr_sink;
    // Raised by another thread: the child is killed (seen within one wait of
    // at most 50 ms) and `cancelled` set.
    const std::atomic<bool>* cancel = nullptr;
    // Windows: every child runs in a Job Object of its own, which ends it and
    // everything it started when the run ends, is cancelled or times out;
    // these limits, when set, hold there from its first instruction.
    std::optional<ProcessLimits> limits;
    // Zero: wait as long as the program runs. When the time passes the child is
    // killed (SIGKILL) and the outcome has timed_out set.
    std::chrono::milliseconds timeout{0};
    // False: stdout and stderr go to this program's own instead of being captured.
    bool capture_output = true;
    // Windows: start the child without a console window (CREATE_NO_WINDOW). Off
    // for programs that show windows of their own (PDF readers, explorer).
    // Ignored elsewhere.
    bool no_window = true;
};

struct Outcome {
    // Set when the program could not be started (not found, not executable, ...);
    // then nothing else is meaningful.
    std::optional<std::string> start_error;
    bool exited_normally = false;  // false: ended by a signal (or killed after the time-out)
    int exit_code = 0;             // valid when exited_normally
    int signal = 0;                // valid when !exited_normally
    bool core_dumped = false;      // valid when !exited_normally: the system wrote a core
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;  // killed because Command::timeout passed
    bool cancelled = false;  // killed because Command::cancel was raised
    bool stopped = false;    // killed because a sink refused more output
    // Windows: the runner lost sight of a child it had started (the system
    // refused a wait or the query of its exit code). The system's text; the
    // child has been ended and nothing but this is meaningful.
    std::optional<std::string> run_error;

    bool started() const { return !start_error.has_value(); }
    bool success() const { return started() && exited_normally && exit_code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)" or "signal: 11 (SIGSEGV) (core dumped)";
    // run_error's text when it is set.
    std::string status_text() const;
};

Outcome run(const Command& command);

// "SIGKILL" for 9, "SIGTERM" for 15, ...; "" when unknown. status_text() gives
// "signal: N" without a name for an unknown signal.
std::string signal_name(int signal);

// Windows: "powershell", "cmd" and "explorer" (any case, with or without
// ".exe") are started by their full path, never looked up on PATH or in the
// current folder. Given the system folder (GetSystemDirectoryW) and the Windows
// folder (GetSystemWindowsDirectoryW), returns that path; "" when the folder it
// lives in is unknown (empty), so the program counts as not found; none for any
// other program, which is looked up as usual.
std::optional<std::string> system_tool_path(std::string_view program, std::string_view system_folder,
                                            std::string_view windows_folder);

}  // namespace mirevale::process
