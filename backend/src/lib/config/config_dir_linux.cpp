#include <cstdlib>

#include "config/config_dir.h"

namespace mirevale::detail {

// $XDG_CONFIG_HOME when it is an absolute path (the XDG Base Directory rules
// say to ignore a relative one), else ~/.config.
std::optional<std::filesystem::path> user_config_dir() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

}  // namespace mirevale::detail
