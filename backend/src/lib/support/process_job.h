// Windows: a Job Object that bounds the processes put in it, as setrlimit
// bounds a process on Linux and macOS: committed memory a process, processor
// time a process, and every process in it ended when its last handle closes
// (also when this program ends without closing it, or is killed). Used by the
// process runner for every child (no limit but the end with the job when the
// command sets none), which it puts there before the child runs. Internal to
// the support module.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>

#include "support/process.h"

namespace mirevale::win {

class LimitedJob {
public:
    // Check ok(); error() says why the system refused.
    explicit LimitedJob(const process::ProcessLimits& limits);
    ~LimitedJob();
    LimitedJob(const LimitedJob&) = delete;
    LimitedJob& operator=(const LimitedJob&) = delete;

    bool ok() const { return job_ != nullptr; }
    const std::string& error() const { return error_; }
    HANDLE handle() const { return job_; }

    // Puts the process with this id in the job. False, with error() set, when
    // it could not be opened or put there.
    bool add(DWORD process_id);
    // The same for a process this program holds a handle to (one it started
    // suspended, which has run nothing yet).
    bool assign(HANDLE process);
    // Ends every process in the job with `exit_code`.
    void kill_all(UINT exit_code);

private:
    HANDLE job_ = nullptr;
    std::string error_;
};

}  // namespace mirevale::win

#endif
