// The configuration record and its file `config.json` in the folder
// "mirevale-printer" of the per-user configuration directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale {

struct Config {
    std::string domainUrl;
    std::string key;
    std::optional<std::string> printerName;
    nlohmann::json printerMappings;  // any JSON value; null when absent
    std::optional<bool> openDrawerAfterPrint;
    std::optional<bool> drawerPin;

    bool operator==(const Config&) const = default;
};

// Reads the record from JSON text (object or six-element array form); errors name
// the problem and, for text, the line and column.
Result<Config> config_from_json_text(std::string_view text);
// Reads the record from an already parsed value.
Result<Config> config_from_json_value(const nlohmann::json& value);

// Pretty form for config.json (two-blank indent, no line end after the last "}").
Result<std::string> config_to_pretty_json(const Config& config);
// Compact form, as the page receives it (fixed member order).
std::string config_to_compact_json(const Config& config);
// The record as an ordered JSON value (fixed member order).
nlohmann::ordered_json config_to_json(const Config& config);

// The text of config.json as every reader takes it: a file that is not valid
// UTF-8 is refused with the reader's text, so that the page and the poll never
// disagree about one file.
Result<std::string> read_config_text(const std::string& path);

// Full path of config.json; creates the folder "mirevale-printer" and its parents.
Result<std::string> get_config_path();

// One member value of printerMappings → local printer name ("" when not mapped).
std::string parse_printer_mapping(const nlohmann::json& value);

}  // namespace mirevale
