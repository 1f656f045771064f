// The Windows printer troubleshooting report (TroubleshootingReport): runs the
// availability check, then the sharing check, and turns their answers into
// issues, solutions and the fixed sharing instructions. The checks come in as
// functions, so the report is built and tested on every platform.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale::windows {

using AvailabilityCheck = std::function<Result<bool>(const std::string& printer)>;
using SharingCheck = std::function<Result<nlohmann::json>(const std::string& printer)>;

// The report from the two answers (keys in byte order). A sharing record whose
// member is_shared is there and is not the boolean true adds the not-shared issue.
nlohmann::json build_troubleshooting_report(const std::string& printer, bool available, const nlohmann::json& sharing);

// Availability first; its error text ends the report before the sharing check
// runs. Then sharing, whose error text is passed on unchanged.
Result<nlohmann::json> troubleshooting_report(const std::string& printer, const AvailabilityCheck& check_availability,
                                              const SharingCheck& check_sharing);

}  // namespace mirevale::windows
