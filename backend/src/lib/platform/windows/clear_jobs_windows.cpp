// Windows body of job clearing.
#include "platform/windows/clear_jobs.h"
#include "printing/drawer.h"

namespace mirevale::printing {

Status clear_stuck_print_jobs(const std::string& printer) { return windows::record_clear_jobs_request(printer); }

}  // namespace mirevale::printing
