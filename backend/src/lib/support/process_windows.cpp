// Windows bodies of the process runner: QProcess, driven with its blocking
// waitFor* calls, so run() works on any thread, with or without a
// QCoreApplication and an event loop. Not built on this machine (Linux CI);
// kept small and free of logic that needs testing.
#include <windows.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <cstdint>
#include <vector>

#include "support/process.h"
#include "support/process_job.h"
#include "support/process_platform.h"
#include "support/windows_text.h"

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

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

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

}  // namespace

// getenv would give the ANSI code page's bytes, and a folder on PATH under a
// profile named "张三" cannot be spelled in it.
std::optional<std::string> own_path_variable() {
    const DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"PATH", value.data(), needed);
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    return win::utf8(value);
}

Result<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path_variable) {
    // A bare system tool name would be looked up in the current folder before
    // the system's: start the system's own by its full path, or nothing.
    if (const auto tool = system_tool_path(program, system_folder(GetSystemDirectoryW),
                                           system_folder(GetSystemWindowsDirectoryW))) {
        const QString path = QString::fromStdString(*tool);
        if (path.isEmpty() || !QFileInfo(path).isFile()) return make_error("program not found");
        return path.toStdString();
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
    return found.toStdString();
}

Outcome run_resolved(const std::string& file, const Command& command) {
    QStringList args;
    args.reserve(static_cast<qsizetype>(command.args.size()));
    for (const auto& a : command.args) args << qs(a);

    // The QProcess lives and dies on this thread and is driven only by its
    // blocking waitFor* calls: no event loop is needed here or anywhere.
    QProcess child;
    prepare(child, command.no_window);
    child.setProgram(qs(file));
    child.setArguments(args);
    if (!command.env.empty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : command.env) env.insert(qs(name), qs(value));
        child.setProcessEnvironment(env);
    }
    const bool has_input = command.stdin_data || command.stdin_source;
    if (!has_input) child.setStandardInputFile(QProcess::nullDevice());
    child.setProcessChannelMode(command.capture_output ? QProcess::SeparateChannels : QProcess::ForwardedChannels);

    child.start(QIODevice::ReadWrite);
    if (!child.waitForStarted(-1)) return start_failure(win::start_error_text(child.errorString().toStdWString()));
    // Its limits before its input: closed at the end of the run, the job
    // ends whatever the child left running in it.
    std::optional<win::LimitedJob> job;
    if (command.limits) {
        job.emplace(*command.limits);
        if (!job->ok() || !job->add(static_cast<DWORD>(child.processId()))) {
            const std::string why = job->error();
            child.kill();
            child.waitForFinished(-1);
            return start_failure(why);
        }
    }

    if (command.stdin_data) child.write(command.stdin_data->data(), static_cast<qint64>(command.stdin_data->size()));
    if (command.stdin_source) {
        for (std::string_view piece = command.stdin_source(); !piece.empty(); piece = command.stdin_source()) {
            child.write(piece.data(), static_cast<qint64>(piece.size()));
        }
    }
    if (has_input) child.closeWriteChannel();  // after the buffered bytes are written

    Outcome out;
    // Output goes to the sinks as it comes; the cancel is looked at between
    // short waits.
    const auto deliver = [&](QByteArray piece, const std::function<bool(std::string_view)>& sink, std::string& into) {
        if (piece.isEmpty()) return;
        if (!sink) {
            into.append(piece.constData(), static_cast<std::size_t>(piece.size()));
        } else if (!sink(std::string_view(piece.constData(), static_cast<std::size_t>(piece.size())))) {
            out.stopped = true;
        }
    };
    QDeadlineTimer deadline(command.timeout.count() > 0 ? qint64(command.timeout.count()) : qint64(-1));
    while (child.state() != QProcess::NotRunning) {
        if (deadline.hasExpired()) {
            out.timed_out = true;
        } else if (command.cancel != nullptr && command.cancel->load()) {
            out.cancelled = true;
        } else if (!out.stopped) {
            child.waitForFinished(50);
            if (command.capture_output) {
                deliver(child.readAllStandardOutput(), command.stdout_sink, out.stdout_bytes);
                deliver(child.readAllStandardError(), command.stderr_sink, out.stderr_bytes);
            }
            continue;
        }
        child.kill();
        child.waitForFinished(-1);
    }
    if (command.capture_output) {
        deliver(child.readAllStandardOutput(), command.stdout_sink, out.stdout_bytes);
        deliver(child.readAllStandardError(), command.stderr_sink, out.stderr_bytes);
    }
    if (child.exitStatus() == QProcess::NormalExit) {
        out.exited_normally = true;
        out.exit_code = child.exitCode();
    } else {
        out.signal = child.exitCode();
    }
    return out;
}

}  // namespace detail
}  // namespace mirevale::process
