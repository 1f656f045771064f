// The platform's per-user configuration directory, one source file per platform.
#pragma once

#include <filesystem>
#include <optional>

namespace mirevale::detail {

// Empty when the platform has none (for example when no home folder is known).
std::optional<std::filesystem::path> user_config_dir();

// $HOME, else the home folder of the user database (Linux and macOS).
std::optional<std::filesystem::path> home_dir();

}  // namespace mirevale::detail
