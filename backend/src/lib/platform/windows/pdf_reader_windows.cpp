// Windows body of PDF printing: the readers at their fixed paths, started by
// reader_process_windows.cpp and waited for at most kReaderWaitLimit.
#include <windows.h>

#include <thread>

#include "platform/windows/pdf_reader.h"
#include "printing/pdf_print.h"
#include "support/windows_text.h"

namespace mirevale::windows {

ReaderHost system_reader_host(std::chrono::milliseconds wait) {
    ReaderHost host;
    host.program_exists = [](const std::string& program) {
        return GetFileAttributesW(win::wide(program).c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    host.run = [wait](const std::string& program, const std::vector<std::string>& args) {
        return run_reader_process(program, args, wait);
    };
    host.pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    return host;
}

}  // namespace mirevale::windows

namespace mirevale::printing {

Status download_and_print_pdf_from_url(const std::string& printer, const std::string& url) {
    return windows::download_and_print_pdf_via_readers(printer, url, windows::system_reader_host());
}

}  // namespace mirevale::printing
