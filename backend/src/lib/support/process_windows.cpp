// Windows bodies of the process runner. Not built on this machine (Linux CI);
// kept small and free of logic that needs testing.
#include <windows.h>

#include <QFileInfo>
#include <QStandardPaths>

#include <vector>

#include "support/process.h"
#include "support/process_platform.h"

namespace mirevale::process {

std::string signal_name(int) { return ""; }

namespace detail {

namespace {

// A folder the system reports through a GetSystem*DirectoryW-style call, as
// UTF-8; "" when the call fails.
template <typename Query>
std::string system_folder(Query query) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length >= buffer.size()) {
        // Too small: the answer was the size needed, terminator included.
        buffer.resize(length + 1);
        length = query(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length >= buffer.size()) return std::string();
    }
    return QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length)).toStdString();
}

}  // namespace

Result<QString> resolve_program(const std::string& program, const std::optional<std::string>& path_variable) {
    // A bare system tool name would be looked up in the current folder before
    // the system's: start the system's own by its full path, or nothing.
    if (const auto tool = system_tool_path(program, system_folder(GetSystemDirectoryW),
                                           system_folder(GetSystemWindowsDirectoryW))) {
        const QString path = QString::fromStdString(*tool);
        if (path.isEmpty() || !QFileInfo(path).isFile()) return make_error("program not found");
        return path;
    }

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

// QProcess itself adds CREATE_NO_WINDOW whenever this program has no console
// (a GUI program never has one), so the flag is cleared as well as set.
void prepare(QProcess& process, bool no_window) {
    process.setCreateProcessArgumentsModifier([no_window](QProcess::CreateProcessArguments* args) {
        if (no_window) {
            args->flags |= CREATE_NO_WINDOW;
        } else {
            args->flags &= ~static_cast<DWORD>(CREATE_NO_WINDOW);
        }
    });
}

std::string start_failure_text(const QString& qt_text) { return qt_text.toStdString(); }

}  // namespace detail
}  // namespace mirevale::process
