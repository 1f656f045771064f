// The Windows command line of a program and its arguments, as the C runtime
// of the started program splits it again into the same arguments: an argument
// that is empty or holds a blank or a tab goes in double quotes, a double
// quote inside it gets a backslash, and the backslashes before a double quote
// or before the closing quote are doubled. Every program the process runner
// starts on Windows, and the readers of PDF files (reader_process_windows.cpp),
// get their command line from it; pure, so tested everywhere.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace mirevale::windows {

// UTF-8. A NUL cannot be passed in any argument: "nul byte found in provided data".
Result<std::string> windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace mirevale::windows
