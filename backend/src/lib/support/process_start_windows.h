// Windows: the child of the process runner started suspended, with exactly
// its own three handles, put in its Job Object and only then resumed.
// Internal to the support module.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/process_job.h"
#include "support/windows_handle.h"

namespace mirevale::process::detail {

// The exit code a killed child is given.
constexpr UINT kKilledExitCode = 0xF291;

// The child's three handles, and this program's ends of its pipes (none for
// a stream that is not a pipe: no input, output not captured).
struct ChildStreams {
    win::Handle child_input, child_output, child_errors;
    win::Handle our_input, our_output, our_errors;
};

// The streams `command` asks for, or the system's text for why not.
std::optional<std::string> make_streams(const Command& command, ChildStreams& streams);

struct StartedChild {
    win::Handle process;
    // Closed at the end of the run: it ends whatever the child left running.
    std::unique_ptr<win::LimitedJob> job;
};

// Starts `file` with `command`'s arguments, variables and limits and the
// child's ends of `streams` (closed here once the child has its copies), in
// its job before its first instruction. The system's text when it did not
// start; nothing of it is left running then.
std::optional<std::string> start_in_job(const std::string& file, const Command& command, ChildStreams& streams,
                                        StartedChild& started);

}  // namespace mirevale::process::detail

#endif
