// Which printers the computer has and whether one of them can be used, plus
// the two diagnostic reports. The bodies differ by platform (platform/cups on
// macOS and Linux, platform/windows on Windows).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale::printing {

// Queue names in the order the status tool prints them. Fails only when the
// tool cannot be started (with the system's error text alone).
Result<std::vector<std::string>> list_printers();

// The queue names in `lpstat -p` output (the C locale's wording).
std::vector<std::string> parse_printer_list(std::string_view lpstat_output);

// True when the spooler knows the queue and would print a job now: a stopped
// (disabled) queue, or one that rejects jobs, would keep a ticket waiting
// while it is reported printed, so it is not available. A name that is empty
// or starts with "-" is never available.
Result<bool> check_printer_availability(const std::string& printer);

// What the spooler says of one queue.
enum class QueueState {
    ready,    // known, not stopped, accepting jobs
    stopped,  // known, but stopped (or paused) or not accepting jobs: a job would wait in the spooler
    absent,   // not known to the spooler
};

// The state in ipptool's CSV answer to "printer-state,printer-state-reasons,
// printer-is-accepting-jobs" (header first; no line after it for a queue the
// spooler does not know).
QueueState parse_queue_state(std::string_view csv);

// SharingStatus and TroubleshootingReport objects (keys in byte order). They
// fail where the platform's query tool cannot be started (Windows: PowerShell).
Result<nlohmann::json> check_printer_sharing(const std::string& printer);
Result<nlohmann::json> get_printer_troubleshooting_info(const std::string& printer);

}  // namespace mirevale::printing
