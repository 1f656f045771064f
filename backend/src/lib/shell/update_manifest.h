// The update manifest (version.json) and its records. The reader is strict in
// the way the update store's own tooling is: duplicate fields, missing required
// fields and values of the wrong type are errors whose texts name the field and
// end with " at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace mirevale::shell {

struct UpdateDownload {
    std::string filename;
    std::string size;
    std::uint64_t sizeBytes = 0;
    std::string url;
    std::string platform;
    std::string architecture;
    std::string version;
    std::string app;
};

struct UpdateDownloads {
    std::optional<UpdateDownload> macos;
    std::optional<UpdateDownload> windows;
};

struct UpdateChecksums {
    std::optional<std::string> macos;
    std::optional<std::string> windows;
};

struct UpdateInfo {
    std::string app;
    std::string version;
    std::string releaseDate;
    UpdateDownloads downloads;
    UpdateChecksums checksums;
};

// Reads a whole response body. The error is the reader's text, e.g.
// "missing field `checksums` at line 1 column 120".
Result<UpdateInfo> read_update_info(std::string_view body);

// Written records: every member, absent optionals as null, keys in byte order.
nlohmann::json to_json(const UpdateDownload& record);
nlohmann::json to_json(const UpdateDownloads& record);
nlohmann::json to_json(const UpdateChecksums& record);
nlohmann::json to_json(const UpdateInfo& record);

}  // namespace mirevale::shell
