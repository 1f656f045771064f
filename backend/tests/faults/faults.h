// What the fault suites share: numbered orders for the capture queue E2E, the
// count of tickets each order got, and control of the private CUPS server.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../cups/capture.h"

namespace mirevale::testing {

inline constexpr const char* kFaultsQueue = "E2E";
// Server printer Kitchen prints on the capture queue E2E, drawer shut.
inline constexpr const char* kFaultsConfig =
    R"({"domainUrl": "", "key": "", "printerMappings": {"Kitchen": "E2E"}, "openDrawerAfterPrint": false})";

// Orders first .. first+count-1, id n, a text ticket that names "#n#".
std::vector<nlohmann::json> numbered_orders(int first, int count);

// Tickets per order number among the queue's new jobs, once `expected` jobs
// arrived or `limit` passed.
std::map<int, int> tickets_per_order(CaptureWatch& watch, std::size_t expected,
                                     std::chrono::milliseconds limit = std::chrono::seconds(15));

// Stop and start the private CUPS server (scripts/cups-server.sh on the folder
// of CUPS_SERVER); queued jobs survive the stop.
bool stop_spooler();
bool start_spooler();

}  // namespace mirevale::testing
