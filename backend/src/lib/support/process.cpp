/*
 * Checks a Command for NUL bytes, picks the PATH value used for the lookup, resolves the program
 * and hands it to the platform runner. A failure before the start comes back as an Outcome holding
 * only start_error. status_text renders a finished run as its run error, exit status or signal
 * line.
 */
#include "support/process.h"

#include <algorithm>
#include <cstdlib>

#include "support/process_platform.h"

namespace mirevale::process {
namespace {

// Windows names variables without case: "Path" is its usual spelling.
bool is_path_name(const std::string& name) {
#ifdef _WIN32
    // The length is checked first so std::equal never reads past either range. ASCII lowercase
    // letters are raised before comparing, so "Path" matches.
    return name.size() == 4 && std::equal(name.begin(), name.end(), "PATH", [](char a, char b) {
               return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
#else
    return name == "PATH";
#endif
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Every string that reaches the child is checked: the program, each argument, and each variable's
// name and value.
bool any_nul(const Command& c) {
    if (holds_nul(c.program)) return true;
    if (std::any_of(c.args.begin(), c.args.end(), holds_nul)) return true;
    return std::any_of(c.env.begin(), c.env.end(),
                       [](const auto& kv) { return holds_nul(kv.first) || holds_nul(kv.second); });
}

}  // namespace

Outcome detail::start_failure(std::string text) {
    Outcome o;
    o.start_error = std::move(text);
    return o;
}

std::string Outcome::status_text() const {
    // run_error takes precedence, since nothing else is meaningful when it is set.
    if (run_error) return *run_error;
    if (exited_normally) return "exit status: " + std::to_string(exit_code);
    // An empty name drops the parentheses, giving "signal: 64" for an unknown signal.
    const std::string name = signal_name(signal);
    return "signal: " + std::to_string(signal) + (name.empty() ? "" : " (" + name + ")") +
           (core_dumped ? " (core dumped)" : "");
}

Outcome run(const Command& command) {
    if (any_nul(command)) return detail::start_failure("nul byte found in provided data");

    std::optional<std::string> path_variable;
    // The loop does not stop at the first match, so when env names the path variable more than
    // once, the last value is used.
    for (const auto& [name, value] : command.env) {
        if (is_path_name(name)) path_variable = value;
    }
    if (!path_variable) {
        path_variable = detail::own_path_variable();
    }
    auto resolved = detail::resolve_program(command.program, path_variable);
    // The resolver's error text becomes the start error, and nothing is run.
    if (!resolved) return detail::start_failure(resolved.error());
    return detail::run_resolved(resolved.value(), command);
}

}  // namespace mirevale::process
