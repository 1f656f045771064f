// Update check and download: the manifest at <base>/<username>/version.json,
// the version rules, the download into the user's downloads folder.
// check_for_updates and download_update run on the worker pool;
// open_downloads_folder and get_app_version on the main thread. They log
// (add_log) and never print.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_version.h"
#include "support/result.h"

namespace mirevale::shell {

inline constexpr std::string_view kCurrentVersion = kAppVersion;

// A semantic version (MAJOR.MINOR.PATCH[-pre][+build]).
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // empty: none
    std::vector<std::string> build;  // empty: none
};

// The error is the parser's description, e.g. "unexpected character 'v' while
// parsing major version number".
Result<SemVer> parse_semver(std::string_view text);
// Precedence with build metadata as the last tie-break.
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

struct UpdateOptions {
    std::chrono::milliseconds check_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds download_timeout{std::chrono::seconds(300)};
    // Tests: used instead of the platform's downloads folder.
    std::optional<std::filesystem::path> downloads_dir;
};

// The build's DEFAULT_UPDATE_BASE_URL.
std::string default_update_base_url();

// The per-user downloads folder; none when it cannot be determined.
std::optional<std::filesystem::path> downloads_folder();

// Whose file names a download's name is checked against.
enum class FileNameRules { Posix, Windows };
// This build's platform.
FileNameRules platform_file_name_rules();

// True for a single plain file name: not "", "." or "..", no NUL, no '/' or
// '\\' (so no UNC prefix either), and under the Windows rules no ':' (a drive
// prefix or an NTFS stream name).
bool is_plain_file_name(std::string_view name, FileNameRules rules);
// Under this build's rules.
bool is_plain_file_name(std::string_view name);

// Command bodies.
Result<nlohmann::json> check_for_updates(const std::string& username,
                                         const std::optional<std::string>& base_url,
                                         const UpdateOptions& options = {});
Result<nlohmann::json> download_update(const std::string& download_url, const std::string& filename,
                                       const UpdateOptions& options = {});
Result<nlohmann::json> open_downloads_folder();
Result<nlohmann::json> get_app_version();  // always "2.0.0"

// The body of open_downloads_folder with its parts given: the folder (none:
// "Could not find downloads directory") and the opener program.
Result<nlohmann::json> open_folder_with(const std::optional<std::filesystem::path>& folder,
                                        const std::string& opener);

}  // namespace mirevale::shell
