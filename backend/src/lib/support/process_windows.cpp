// Windows bodies of the process runner. Not built on this machine (Linux CI);
// kept small and free of logic that needs testing.
#include <windows.h>

#include <QStandardPaths>

#include "support/process.h"
#include "support/process_platform.h"

namespace mirevale::process {

std::string signal_name(int) { return ""; }

namespace detail {

Result<QString> resolve_program(const std::string& program, const std::optional<std::string>& path_variable) {
    const QString name = QString::fromUtf8(program.data(), static_cast<qsizetype>(program.size()));
    QStringList dirs;
    if (path_variable) {
        dirs = QString::fromUtf8(path_variable->data(), static_cast<qsizetype>(path_variable->size()))
                   .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    }
    // findExecutable tries PATHEXT's extensions; a name with a folder part is checked as given.
    const QString found = QStandardPaths::findExecutable(name, dirs);
    if (found.isEmpty()) return make_error("program not found");
    return found;
}

void prepare(QProcess& process) {
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
}

std::string start_failure_text(const QString& qt_text) { return qt_text.toStdString(); }

}  // namespace detail
}  // namespace mirevale::process
