// Small printer actions: the cash drawer pulse, the paper cut and clearing a
// queue's jobs.
#pragma once

#include <string>

#include "support/result.h"

namespace mirevale::printing {

// pin true: connector pin selected by m = 1 (shown as "1"); false: m = 0 ("2").
Status open_drawer_sync(const std::string& printer, bool pin);
// The pin shows only in the progress line; the bytes are the same.
Status cut_paper_sync(const std::string& printer, bool pin);
// Never fails: problems only produce warning lines. Body in platform/cups.
Status clear_stuck_print_jobs(const std::string& printer);

}  // namespace mirevale::printing
