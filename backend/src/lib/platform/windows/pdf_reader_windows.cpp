// Windows body of PDF printing: the readers are started as they are, with a
// window if they want one, and their output is not read.
#include <windows.h>

#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <thread>

#include "platform/windows/pdf_reader.h"
#include "printing/pdf_print.h"

namespace mirevale::windows {

namespace {

QString qstring(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

ReaderRun run_reader(const std::string& program, const std::vector<std::string>& args) {
    ReaderRun run;
    QStringList arguments;
    for (const std::string& arg : args) arguments << qstring(arg);
    QProcess child;
    // QProcess quotes each argument by the C runtime's rules, which the readers use.
    child.setProgram(qstring(program));
    child.setArguments(arguments);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    // QProcess adds CREATE_NO_WINDOW on its own when this program has no
    // console; the readers get no creation flag at all.
    child.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* create) { create->flags &= ~static_cast<DWORD>(CREATE_NO_WINDOW); });
    child.start();
    if (!child.waitForStarted(-1)) {
        run.start_error = child.errorString().toStdString();
        return run;
    }
    child.waitForFinished(-1);
    run.exit_code = static_cast<std::uint32_t>(child.exitCode());
    return run;
}

}  // namespace

ReaderHost system_reader_host() {
    ReaderHost host;
    host.program_exists = [](const std::string& program) { return QFileInfo::exists(qstring(program)); };
    host.run = &run_reader;
    host.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    return host;
}

}  // namespace mirevale::windows

namespace mirevale::printing {

Status download_and_print_pdf_from_url(const std::string& printer, const std::string& url) {
    return windows::download_and_print_pdf_via_readers(printer, url, windows::system_reader_host());
}

}  // namespace mirevale::printing
