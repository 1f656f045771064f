/*
 * Names a process's start by its creation time, read through a limited-query handle; a process
 * that cannot be opened or has ended gives "".
 */
#include <windows.h>

#include "support/process_identity.h"

namespace mirevale {

std::string process_start_of(std::int64_t pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return {};
    std::string start;
    DWORD code = 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    // An ended process still held open by some handle keeps its pid; the STILL_ACTIVE check rules
    // it out.
    if (::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
        ::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        // The FILETIME's two halves joined into one 64-bit count of 100-nanosecond units.
        const unsigned long long ticks =
            (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        start = std::to_string(ticks);
    }
    ::CloseHandle(process);
    return start;
}

ProcessIdentity current_process_identity() {
    const std::int64_t pid = static_cast<std::int64_t>(::GetCurrentProcessId());
    return ProcessIdentity{pid, process_start_of(pid)};
}

}  // namespace mirevale
