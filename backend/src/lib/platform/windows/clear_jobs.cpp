/*
 * Records a clear-jobs request by printing and logging one line, then always reports success.
 */
#include "platform/windows/clear_jobs.h"

#include "config/output.h"

namespace mirevale::windows {

Status record_clear_jobs_request(const std::string& printer) {
    print_and_log("🧹 Clearing stuck print jobs for printer: " + printer);
    return ok_status();
}

}  // namespace mirevale::windows
