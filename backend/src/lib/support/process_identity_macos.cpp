/*
 * Reads a process's start time from the kernel's process table through sysctl, as seconds and
 * microseconds; an absent or zombie process gives "".
 */
#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "support/process_identity.h"

namespace mirevale {

std::string process_start_of(std::int64_t pid) {
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
    struct kinfo_proc info {};
    size_t size = sizeof info;
    // A call that succeeds but fills nothing counts as no such process.
    if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return {};
    if (info.kp_proc.p_stat == SZOMB) return {};
    const struct timeval& t = info.kp_proc.p_starttime;
    return std::to_string(static_cast<long long>(t.tv_sec)) + "." + std::to_string(static_cast<long long>(t.tv_usec));
}

ProcessIdentity current_process_identity() {
    const std::int64_t pid = ::getpid();
    return ProcessIdentity{pid, process_start_of(pid)};
}

}  // namespace mirevale
