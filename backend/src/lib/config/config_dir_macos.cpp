#include "config/config_dir.h"

namespace mirevale::detail {

std::optional<std::filesystem::path> user_config_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support";
}

}  // namespace mirevale::detail
