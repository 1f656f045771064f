// Starting a PDF reader and waiting for it, a bounded time. The reader is
// started as it is, with a window if it wants one, no creation flag, nothing
// redirected and none of this program's handles. A reader still running at
// the limit is left to itself: its handle is closed, the process goes on, and
// the thread that waited is free again.
#include <windows.h>

#include <algorithm>

#include "support/command_line.h"
#include "platform/windows/pdf_reader.h"
#include "support/windows_text.h"

namespace mirevale::windows {

ReaderRun run_reader_process(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
    ReaderRun run;
    Result<std::string> line = windows_command_line(program, args);
    if (!line) {
        run.start_error = line.error();
        return run;
    }
    std::wstring wide_line = win::wide(line.value());
    const std::wstring wide_program = win::wide(program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide_program.c_str(), wide_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        run.start_error = win::error_text(GetLastError());
        return run;
    }
    CloseHandle(process.hThread);
    const auto ms = std::clamp<long long>(limit.count(), 0, INFINITE - 1);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        run.exit_code = code;
    } else {
        run.left_running = true;
    }
    CloseHandle(process.hProcess);
    return run;
}

}  // namespace mirevale::windows
