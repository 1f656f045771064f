// Bodies of the six configuration commands. Each takes its decoded arguments
// and gives the command's JSON reply or its rejection text. They run on the
// main thread, one at a time, and neither print nor log.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/result.h"

namespace mirevale {

// The record from `configPath` in compact member order (key from the credential
// store when the file's is empty), or the default record when nothing is there.
// When the credential store cannot be read (unreachable, or locked and not
// unlocked) the key stays empty and a seventh member `keyError` names the cause.
// When the file's key is empty and the store holds the key behind a lock, the
// key is not read (its read would wait for the unlock prompt): the key stays
// empty and `keyLocked` is true; wait_for_saved_key then reads it.
Result<nlohmann::ordered_json> get_config(const std::string& configPath);

// The saved key behind a locked store, read once with the store's unlock
// prompt: {"key": ...} once it is read, {"keyError": cause} when it could not
// be (the prompt was dismissed), or {"waiting": true} when `wait` passed first;
// the read goes on, and the next call joins it.
Result<nlohmann::ordered_json> wait_for_saved_key(std::chrono::milliseconds wait);

// Key into the credential store (an empty key leaves the stored one alone), then
// the record (key empty) over `configPath`. Replies {"success": true}.
// Whether a save may open the credential store's unlock prompt. A save the
// person did not ask for must not: the prompt takes the keyboard, and what they
// go on typing lands in its password field.
enum class KeyPrompt { Allowed, Never };

// With KeyPrompt::Never and a store that would prompt, the key is left out (the
// store keeps what it held), the rest is saved, and the reply carries the cause
// in `keyError`.
Result<nlohmann::ordered_json> save_config(const std::string& configPath, const Config& config,
                                           KeyPrompt prompt = KeyPrompt::Allowed);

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
