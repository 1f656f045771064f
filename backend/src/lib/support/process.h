// Runs an outside program from a program name and an argument vector, never a
// shell string. The program is looked up on PATH; its output is captured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirevale::process {

struct Command {
    std::string program;
    std::vector<std::string> args;
    // Variables set for the child on top of the inherited environment (e.g. LC_ALL=C).
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> stdin_data;
    // Zero: wait as long as the program runs.
    std::chrono::milliseconds timeout{0};
};

struct Outcome {
    // Set when the program could not be started (not found, not executable, ...);
    // then nothing else is meaningful.
    std::optional<std::string> start_error;
    bool exited_normally = false;  // false: ended by a signal (or killed after the time-out)
    int exit_code = 0;             // valid when exited_normally
    int signal = 0;                // valid when !exited_normally
    std::string stdout_bytes;
    std::string stderr_bytes;

    bool started() const { return !start_error.has_value(); }
    bool success() const { return started() && exited_normally && exit_code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string status_text() const;
};

Outcome run(const Command& command);

// "SIGKILL" for 9, "SIGTERM" for 15, ...; "" when unknown.
std::string signal_name(int signal);

}  // namespace mirevale::process
