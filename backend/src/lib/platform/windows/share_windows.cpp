// Windows body of raw printing and the start of cmd for every share copy.
#include <windows.h>

#include <QFileInfo>
#include <QProcess>
#include <QString>

#include "platform/windows/share.h"
#include "printing/raw_print.h"
#include "support/windows_text.h"

namespace mirevale::windows {

namespace {

// cmd by its full path: a bare "cmd" would be looked for in the current
// folder first.
QString system_cmd_path() {
    wchar_t folder[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return QString::fromWCharArray(folder, static_cast<qsizetype>(n)) + QStringLiteral("\\cmd.exe");
}

}  // namespace

process::Outcome run_share_copy(const ShareCopy& copy) {
    process::Outcome outcome;
    const QString program = system_cmd_path();
    if (program.isEmpty() || !QFileInfo::exists(program)) {
        outcome.start_error = "program not found";
        return outcome;
    }
    QProcess child;
    child.setProgram(program);
    // The whole line is ours (see copy_command_arguments): QProcess's own
    // quoting follows the C runtime's rules, which cmd does not read.
    child.setNativeArguments(QString::fromUtf8(copy.arguments.data(), static_cast<qsizetype>(copy.arguments.size())));
    child.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
    child.setStandardInputFile(QProcess::nullDevice());
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start();
    if (!child.waitForStarted(-1)) {
        outcome.start_error = win::start_error_text(child.errorString().toStdWString());
        return outcome;
    }
    if (!child.waitForFinished(-1) && child.state() != QProcess::NotRunning) {
        outcome.start_error = child.errorString().toStdString();
        return outcome;
    }
    outcome.stdout_bytes = child.readAllStandardOutput().toStdString();
    outcome.stderr_bytes = child.readAllStandardError().toStdString();
    outcome.exited_normally = child.exitStatus() == QProcess::NormalExit;
    outcome.exit_code = child.exitCode();
    return outcome;
}

}  // namespace mirevale::windows

namespace mirevale::printing {

Status print_raw_data_to_printer_sync(const std::string& printer, const std::vector<std::uint8_t>& data) {
    return windows::print_raw_via_share(
        printer, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), &windows::run_share_copy);
}

}  // namespace mirevale::printing
