#include "support/process.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "support/process_platform.h"

namespace mirevale::process {
namespace {

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool any_nul(const Command& c) {
    if (holds_nul(c.program)) return true;
    if (std::any_of(c.args.begin(), c.args.end(), holds_nul)) return true;
    return std::any_of(c.env.begin(), c.env.end(),
                       [](const auto& kv) { return holds_nul(kv.first) || holds_nul(kv.second); });
}

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string bytes(const QByteArray& b) { return std::string(b.constData(), static_cast<std::size_t>(b.size())); }

Outcome start_failure(std::string text) {
    Outcome o;
    o.start_error = std::move(text);
    return o;
}

}  // namespace

std::string Outcome::status_text() const {
    if (exited_normally) return "exit status: " + std::to_string(exit_code);
    const std::string name = signal_name(signal);
    return "signal: " + std::to_string(signal) + (name.empty() ? "" : " (" + name + ")") +
           (core_dumped ? " (core dumped)" : "");
}

Outcome run(const Command& command) {
    if (any_nul(command)) return start_failure("nul byte found in provided data");

    std::optional<std::string> path_variable;
    for (const auto& [name, value] : command.env) {
        if (name == "PATH") path_variable = value;
    }
    if (!path_variable) {
        if (const char* p = std::getenv("PATH")) path_variable = p;
    }
    auto resolved = detail::resolve_program(command.program, path_variable);
    if (!resolved) return start_failure(resolved.error());

    QStringList args;
    args.reserve(static_cast<qsizetype>(command.args.size()));
    for (const auto& a : command.args) args << qs(a);

    // The QProcess lives and dies on this thread and is driven only by its
    // blocking waitFor* calls: no event loop is needed here or anywhere.
    QProcess child;
    detail::prepare(child, command.no_window);
    child.setProgram(resolved.value());
    child.setArguments(args);
    if (!command.env.empty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : command.env) env.insert(qs(name), qs(value));
        child.setProcessEnvironment(env);
    }
    if (!command.stdin_data) child.setStandardInputFile(QProcess::nullDevice());
    child.setProcessChannelMode(command.capture_output ? QProcess::SeparateChannels : QProcess::ForwardedChannels);

    child.start(QIODevice::ReadWrite);
    if (!child.waitForStarted(-1)) return start_failure(detail::start_failure_text(child.errorString()));

    if (command.stdin_data) {
        child.write(command.stdin_data->data(), static_cast<qint64>(command.stdin_data->size()));
        child.closeWriteChannel();  // after the buffered bytes are written
    }

    Outcome out;
    const int limit =
        command.timeout.count() > 0 ? static_cast<int>(std::min<long long>(command.timeout.count(), INT32_MAX)) : -1;
    if (!child.waitForFinished(limit) && child.state() != QProcess::NotRunning) {
        out.timed_out = true;
        child.kill();
        child.waitForFinished(-1);
    }
    if (command.capture_output) {
        out.stdout_bytes = bytes(child.readAllStandardOutput());
        out.stderr_bytes = bytes(child.readAllStandardError());
    }
    if (child.exitStatus() == QProcess::NormalExit) {
        out.exited_normally = true;
        out.exit_code = child.exitCode();
    } else {
        // On Unix, Qt 6 keeps the terminating signal's number as the exit code.
        out.signal = child.exitCode();
    }
    return out;
}

}  // namespace mirevale::process
