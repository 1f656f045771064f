// Bodies of the six configuration commands. Each takes its decoded arguments
// and gives the command's JSON reply or its rejection text. They run on the
// main thread, one at a time, and neither print nor log.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/result.h"

namespace mirevale {

// The record from `configPath` in compact member order (key from the credential
// store when the file's is empty), or the default record when nothing is there.
// When the credential store cannot be read (unreachable, or locked and not
// unlocked) the key stays empty and a seventh member `keyError` names the cause.
Result<nlohmann::ordered_json> get_config(const std::string& configPath);

// Key into the credential store (an empty key leaves the stored one alone), then
// the record (key empty) over `configPath`. Replies {"success": true}.
Result<nlohmann::ordered_json> save_config(const std::string& configPath, const Config& config);

// The path of config.json (its folder exists afterwards).
Result<nlohmann::ordered_json> get_config_path_command();

// DOMAIN_URL from the environment or a `.env` file.
Result<nlohmann::ordered_json> get_environment_domain_url();

// Replaces only `printerMappings` of the stored record. Replies null.
Result<nlohmann::ordered_json> save_printer_mappings(const std::string& configPath,
                                                     const nlohmann::json& printerMappings);

// The log lines, oldest first. Never rejects.
Result<nlohmann::ordered_json> get_latest_logs_command();

}  // namespace mirevale
