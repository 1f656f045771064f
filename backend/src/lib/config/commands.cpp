#include "config/commands.h"

#include <filesystem>
#include <optional>

#include "config/credential_store.h"
#include "config/env.h"
#include "config/file_io.h"
#include "config/log.h"
#include "support/utf8_path.h"

namespace mirevale {
namespace {

// "Nothing can be found" covers a path whose status cannot be read either.
bool something_at(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path_from_utf8(path), ec);
    return !ec && std::filesystem::exists(st);
}

Result<Config> read_config_file(const std::string& path) {
    auto text = read_config_text(path);
    if (!text) return make_error(text.error());
    return config_from_json_text(text.value());
}

// The file never holds the key: it goes to the credential store first, and the
// file is not written when that fails. An empty key leaves the store alone: it
// may come from a store that could not be read, and must not replace the key
// the store still holds.
Status write_config_file(const std::string& path, Config config) {
    if (!config.key.empty()) {
        if (auto st = credentials::store_key(config.key); !st) return st;
    }
    config.key.clear();
    auto pretty = config_to_pretty_json(config);
    if (!pretty) return make_error(pretty.error());
    return detail::replace_file_atomically(path, pretty.value());
}

}  // namespace

Result<nlohmann::ordered_json> get_config(const std::string& configPath) {
    Config config;
    if (!something_at(configPath)) {
        auto domain = get_domain_url_from_env();
        config.domainUrl = domain ? domain.value() : std::string();
        config.printerName = "POS80";
        config.printerMappings = nlohmann::json::object();
        config.openDrawerAfterPrint = false;
        config.drawerPin = false;
    } else {
        auto read = read_config_file(configPath);
        if (!read) return make_error(read.error());
        config = std::move(read.value());
    }
    // A store that cannot be read costs the key only: the rest of the record
    // still reaches the page, with the cause beside it.
    std::optional<std::string> key_error;
    bool key_locked = false;
    if (config.key.empty() && credentials::key_locked()) {
        // Its read waits for the person at the unlock prompt, who may come
        // much later: the rest of the record goes to the page now, and the
        // page fetches the key with wait_for_saved_key.
        key_locked = true;
    } else if (config.key.empty()) {
        auto key = credentials::load_key();
        if (key) {
            config.key = std::move(key.value());
        } else {
            key_error = key.error();
        }
    }
    auto reply = config_to_json(config);
    if (key_error) reply["keyError"] = *key_error;
    if (key_locked) reply["keyLocked"] = true;
    return reply;
}

Result<nlohmann::ordered_json> wait_for_saved_key(std::chrono::milliseconds wait) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    auto key = credentials::wait_for_locked_key(wait);
    if (!key) {
        reply["waiting"] = true;
    } else if (key->ok()) {
        reply["key"] = key->value();
    } else {
        reply["keyError"] = key->error();
    }
    return reply;
}

Result<nlohmann::ordered_json> save_config(const std::string& configPath, const Config& config, KeyPrompt prompt) {
    Config record = config;
    std::optional<std::string> key_waits;
    if (prompt == KeyPrompt::Never && !record.key.empty()) {
        if (auto cause = credentials::write_needs_unlock()) {
            key_waits = "Could not save the key in the credential store: " + *cause;
            record.key.clear();
        }
    }
    if (auto st = write_config_file(configPath, std::move(record)); !st) return make_error(st.error());
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["success"] = true;
    if (key_waits) reply["keyError"] = *key_waits;
    return reply;
}

Result<nlohmann::ordered_json> get_config_path_command() {
    auto path = get_config_path();
    if (!path) return make_error(path.error());
    return nlohmann::ordered_json(path.value());
}

Result<nlohmann::ordered_json> get_environment_domain_url() {
    auto domain = get_domain_url_from_env();
    if (!domain) return make_error(domain.error());
    return nlohmann::ordered_json(domain.value());
}

Result<nlohmann::ordered_json> save_printer_mappings(const std::string& configPath,
                                                     const nlohmann::json& printerMappings) {
    Config config;
    if (something_at(configPath)) {
        auto read = read_config_file(configPath);
        if (!read) return make_error(read.error());
        config = std::move(read.value());
    } else {
        config.openDrawerAfterPrint = false;
        config.drawerPin = false;
    }
    config.printerMappings = printerMappings;
    // A key left in an old file moves to the credential store here.
    if (auto st = write_config_file(configPath, std::move(config)); !st) return make_error(st.error());
    return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> get_latest_logs_command() {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (auto& line : get_latest_logs()) lines.push_back(std::move(line));
    return lines;
}

}  // namespace mirevale
