#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/config_dir.h"

namespace mirevale::detail {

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

}  // namespace mirevale::detail
