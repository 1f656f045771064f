// The service's printer list for the mapping table: the printers set to direct
// printing, the local printers, and a suggested local printer for each.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "jobs/engine.h"
#include "jobs/service.h"
#include "support/result.h"

namespace mirevale::jobs {

// Runs on the worker pool. Resolves with {localPrinters, mappedPrinters,
// printers, success: true}, or exactly {success: false} for a non-2xx answer;
// fails with the HTTP client's text or the JSON reader's. Prints its progress
// to standard output only.
Result<nlohmann::json> fetch_printers(std::string_view domain_url, std::string_view key, const PrintEngine& engine,
                                      std::chrono::milliseconds request_limit = kServiceRequestLimit);
Result<nlohmann::json> fetch_printers(std::string_view domain_url, std::string_view key);

}  // namespace mirevale::jobs
