// The per-user folders on Windows, asked of the system as known folders: the
// roaming application data (the configuration's home) and Downloads.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config_dir.h"
#include "shell/update.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using wintest::from_utf8;
using wintest::TempDir;
using wintest::to_utf8;

std::string env_utf8(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value ? to_utf8(fs::path(value)) : std::string();
}

std::string text_of(const std::optional<fs::path>& p) { return p ? to_utf8(*p) : std::string("(none)"); }

TEST(KnownFoldersWindows, TheUsersOwnFoldersAsTheSystemNamesThem) {
    const std::string appdata = env_utf8(L"APPDATA");
    const std::string profile = env_utf8(L"USERPROFILE");
    ASSERT_FALSE(appdata.empty());
    ASSERT_FALSE(profile.empty());

    const auto config = detail::user_config_dir();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(to_utf8(*config), appdata);
    EXPECT_TRUE(fs::is_directory(*config));

    // With the system's backslashes: explorer misreads forward slashes.
    const auto downloads = shell::downloads_folder();
    ASSERT_TRUE(downloads.has_value());
    EXPECT_EQ(to_utf8(*downloads), profile + "\\Downloads");
    EXPECT_EQ(to_utf8(*downloads).find('/'), std::string::npos);
}

// Where a moved folder is recorded for the current user (as folder
// redirection and the folder's Location tab record it).
constexpr const wchar_t* kUserShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::optional<std::wstring> recorded_location(const wchar_t* value) {
    wchar_t buf[4096];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kUserShellFolders, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buf, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buf);
}

LSTATUS record_location(const wchar_t* value, const std::optional<std::wstring>& location) {
    if (!location) return RegDeleteKeyValueW(HKEY_CURRENT_USER, kUserShellFolders, value);
    return RegSetKeyValueW(HKEY_CURRENT_USER, kUserShellFolders, value, REG_EXPAND_SZ, location->c_str(),
                           static_cast<DWORD>((location->size() + 1) * sizeof(wchar_t)));
}

// Moved folders (a roaming profile, a Downloads folder on another drive) are
// found where the system says, their names unchanged: the Windows forms of the
// POSIX suite's folders (blanks, non-ASCII, quotes and shell characters).
TEST(KnownFoldersWindows, MovedFoldersAreFoundWithTheirNamesUnchanged) {
    TempDir dir;
    const std::vector<std::string> names = {
        "Downloads",
        "K\xC3\xBC\x63he Kasse\\Down loads \xE2\x82\xAC",
        "-leading dash\\'quoted' too; %USERPROFILE% $HOME",
    };
    struct Folder {
        const wchar_t* value;
        std::optional<fs::path> (*lookup)();
    };
    const Folder folders[] = {{L"{374DE290-123F-4565-9164-39C4925E467B}", &shell::downloads_folder},
                              {L"AppData", &detail::user_config_dir}};
    for (const Folder& folder : folders) {
        const auto original = recorded_location(folder.value);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::string moved = dir.text() + "\\" + name;
            fs::create_directories(from_utf8(moved));
            // Recorded as a plain path: the %USERPROFILE% in one name stays text.
            ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kUserShellFolders, folder.value, REG_SZ,
                                      from_utf8(moved).wstring().c_str(),
                                      static_cast<DWORD>((from_utf8(moved).wstring().size() + 1) * sizeof(wchar_t))),
                      ERROR_SUCCESS);
            EXPECT_EQ(text_of(folder.lookup()), moved);
        }
        ASSERT_EQ(record_location(folder.value, original), ERROR_SUCCESS);
    }
    EXPECT_EQ(text_of(shell::downloads_folder()), env_utf8(L"USERPROFILE") + "\\Downloads");
    EXPECT_EQ(text_of(detail::user_config_dir()), env_utf8(L"APPDATA"));
}

}  // namespace
}  // namespace mirevale
