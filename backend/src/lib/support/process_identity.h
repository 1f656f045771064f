// Who a process is, beyond its pid: a pid is reused once its process has
// ended, so a claim left by a process is recorded with the pid and the moment
// that process started. A claim's owner is alive only when a process with that
// pid exists now and started at that same moment.
#pragma once

#include <cstdint>
#include <string>

namespace mirevale {

struct ProcessIdentity {
    std::int64_t pid = 0;
    std::string start;  // an opaque text naming the process's start ("" when unknown)

    bool operator==(const ProcessIdentity&) const = default;
};

// This process.
ProcessIdentity current_process_identity();

// The start text of the running process `pid`, or "" when no such process
// runs (ended, a zombie, or not visible to us).
std::string process_start_of(std::int64_t pid);

// True when `owner` still runs: its pid exists and started when it says.
bool process_alive(const ProcessIdentity& owner);

}  // namespace mirevale
