// Bodies of the print-job service's three commands, for the command registry.
// The registry reads and checks the arguments (all text) and runs each body as
// a task on the worker pool; the body blocks that worker until it is done.
// No body throws: every failure comes back as the rejection text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/result.h"

namespace mirevale::jobs {

// poll_print_jobs(domainUrl, key) → PollReply or PollSummary.
Result<nlohmann::json> poll_print_jobs_command(const std::string& domain_url, const std::string& key);
// fetch_printers(domainUrl, key) → FetchPrintersResult.
Result<nlohmann::json> fetch_printers_command(const std::string& domain_url, const std::string& key);
// test_connection(domainUrl, key, configPath) → ConnectionTestResult; configPath is required but unused.
Result<nlohmann::json> test_connection_command(const std::string& domain_url, const std::string& key,
                                               const std::string& config_path);

}  // namespace mirevale::jobs
