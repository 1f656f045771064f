// Job clearing on Windows: the request is recorded and nothing is cancelled
// (there is no print queue tool behind the share copy to ask).
#pragma once

#include <string>

#include "support/result.h"

namespace mirevale::windows {

// Prints and logs "🧹 Clearing stuck print jobs for printer: {printer}"; always ok.
Status record_clear_jobs_request(const std::string& printer);

}  // namespace mirevale::windows
