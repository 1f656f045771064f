// What the process runner needs from the platform (process_posix.cpp and
// process_spawn_posix.cpp, process_windows.cpp). Internal to the support module.
#pragma once

#include <optional>
#include <string>

#include "support/process.h"
#include "support/result.h"

namespace mirevale::process::detail {

// The file to start for `program`, searched on `path_variable` (the PATH the
// child gets) when the name has no directory part, or the system's text for why
// it cannot be started.
Result<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path_variable);

// The PATH this process was started with, in UTF-8; nothing when it has none.
std::optional<std::string> own_path_variable();

// Starts `file` (what resolve_program found) as the command says and waits for
// it to end or for its time limit.
Outcome run_resolved(const std::string& file, const Command& command);

// An outcome that says only why nothing was started.
Outcome start_failure(std::string text);

}  // namespace mirevale::process::detail
