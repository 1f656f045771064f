#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "config/config_dir.h"

namespace mirevale::detail {

// The roaming application-data folder, so that the settings follow the user
// across machines of a domain.
std::optional<std::filesystem::path> user_config_dir() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    std::optional<std::filesystem::path> dir;
    if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') dir = std::filesystem::path(raw);
    CoTaskMemFree(raw);
    return dir;
}

}  // namespace mirevale::detail
