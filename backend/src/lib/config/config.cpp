#include "config/config.h"

#include <filesystem>
#include <system_error>

#include "config/config_dir.h"
#include "config/file_io.h"
#include "support/os_error.h"
#include "support/text.h"

namespace mirevale {
namespace {

// nlohmann prefixes its messages with "[json.exception.type_error.316] ".
std::string writer_error_text(const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (!what.empty() && what.front() == '[') {
        if (const auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    return what;
}

}  // namespace

nlohmann::ordered_json config_to_json(const Config& config) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["domainUrl"] = config.domainUrl;
    out["key"] = config.key;
    out["printerName"] = config.printerName ? nlohmann::ordered_json(*config.printerName) : nullptr;
    out["printerMappings"] = nlohmann::ordered_json(config.printerMappings);
    out["openDrawerAfterPrint"] =
        config.openDrawerAfterPrint ? nlohmann::ordered_json(*config.openDrawerAfterPrint) : nullptr;
    out["drawerPin"] = config.drawerPin ? nlohmann::ordered_json(*config.drawerPin) : nullptr;
    return out;
}

Result<std::string> config_to_pretty_json(const Config& config) {
    try {
        // Non-ASCII stays as UTF-8; text that is not UTF-8 is refused.
        return config_to_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return make_error(writer_error_text(e));
    }
}

std::string config_to_compact_json(const Config& config) {
    return config_to_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> read_config_text(const std::string& path) {
    auto bytes = detail::read_whole_file(path);
    if (!bytes) return make_error(bytes.error());
    if (!text::is_valid_utf8(bytes.value())) return make_error("stream did not contain valid UTF-8");
    return std::move(bytes).value();
}

Result<std::string> get_config_path() {
    const auto base = detail::user_config_dir();
    if (!base) return make_error("Could not find config directory");
    const auto folder = *base / "mirevale-printer";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return make_error("Could not create config directory: " + os_error_text(ec));
    const auto file = (folder / "config.json").u8string();
    return text::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

std::string parse_printer_mapping(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        const auto it = value.find("printerName");
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

}  // namespace mirevale
