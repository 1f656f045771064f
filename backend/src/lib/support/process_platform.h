// What the process runner needs from the platform (process_posix.cpp,
// process_windows.cpp). Internal to the support module.
#pragma once

#include <QProcess>
#include <QString>
#include <optional>
#include <string>

#include "support/result.h"

namespace mirevale::process::detail {

// The file to start for `program`, searched on `path_variable` (the PATH the
// child gets) when the name has no directory part, or the system's text for why
// it cannot be started.
Result<QString> resolve_program(const std::string& program, const std::optional<std::string>& path_variable);

// Platform settings of the child (Windows: no console window when `no_window`).
void prepare(QProcess& process, bool no_window);

// The system's text for a start failure that QProcess reported as `qt_text`.
std::string start_failure_text(const QString& qt_text);

}  // namespace mirevale::process::detail
