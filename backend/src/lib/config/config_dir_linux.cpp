#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/config_dir.h"

namespace mirevale::detail {
namespace {

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
        *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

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
