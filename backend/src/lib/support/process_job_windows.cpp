// The Job Object of support/process_job.h: Win32 only, no Qt, so it runs in
// the Windows test program under Wine.
#include <windows.h>

#include <system_error>

#include "support/os_error.h"
#include "support/process_job.h"

namespace mirevale::win {
namespace {

// The system's text for a Win32 error code, in the program's form.
std::string last_error_text() {
    return os_error_text(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

}  // namespace

LimitedJob::LimitedJob(const process::ProcessLimits& limits) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        error_ = last_error_text();
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // A process that faults ends at once instead of waiting on an error
    // dialog nobody at the counter will answer.
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (limits.memory_bytes > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_bytes);
    }
    if (limits.cpu_seconds > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
        // User-mode time in 100-nanosecond units.
        info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
            static_cast<LONGLONG>(limits.cpu_seconds) * 10'000'000LL;
    }
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        error_ = last_error_text();
        CloseHandle(job);
        return;
    }
    job_ = job;
}

LimitedJob::~LimitedJob() {
    // Kill on close: whatever still runs in the job ends here.
    if (job_ != nullptr) CloseHandle(job_);
}

bool LimitedJob::add(DWORD process_id) {
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, process_id);
    if (process == nullptr) {
        error_ = last_error_text();
        return false;
    }
    const bool added = assign(process);
    CloseHandle(process);
    return added;
}

bool LimitedJob::assign(HANDLE process) {
    const bool added = AssignProcessToJobObject(job_, process) != 0;
    if (!added) error_ = last_error_text();
    return added;
}

void LimitedJob::kill_all(UINT exit_code) {
    if (job_ != nullptr) TerminateJobObject(job_, exit_code);
}

}  // namespace mirevale::win
