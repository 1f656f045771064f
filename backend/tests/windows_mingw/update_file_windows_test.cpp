// The update's partial file on Windows, as download_update uses it: created
// beside the target, written, closed and renamed over the target, in Downloads
// folders whose names are outside any ANSI code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/update_file.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using wintest::from_utf8;
using wintest::read_file;
using wintest::TempDir;
using wintest::to_utf8;

const std::vector<std::string> kFolders = {
    "Downloads",
    "Jos\xC3\xA9 Downloads",               // José Downloads
    "K\xC3\xBC\x63he Kasse \xE2\x82\xAC",  // Küche Kasse €
    "\xE5\xBC\xA0\xE4\xB8\x89",            // 张三
};

TEST(UpdateFileWindows, TheUpdateIsSavedInFoldersOfAnyName) {
    TempDir dir;
    for (const std::string& name : kFolders) {
        SCOPED_TRACE(name);
        const fs::path folder = dir.path() / from_utf8(name);
        fs::create_directories(folder);
        const fs::path target = folder / from_utf8("Mirevale \xE2\x82\xAC Setup.msi");
        const fs::path partial = folder / from_utf8(".Mirevale \xE2\x82\xAC Setup.msi.1-0.part");
        wintest::write_file(target, "the old installer");

        auto created = shell::UpdateFile::create_new(partial);
        ASSERT_TRUE(created.ok()) << created.error();
        const std::string body = std::string("MZ\0\x01", 4) + std::string(3u << 20, 'u');
        ASSERT_TRUE(created.value()->write(std::string_view(body).substr(0, 10)).ok());
        ASSERT_TRUE(created.value()->write(std::string_view(body).substr(10)).ok());
        ASSERT_TRUE(created.value()->close().ok());
        const Status renamed = shell::rename_update_file(partial, target);
        ASSERT_TRUE(renamed.ok()) << renamed.error();

        EXPECT_EQ(read_file(target), body);
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_EQ(wintest::entries_in(folder), 1u);
    }
}

// The system's own words and code, never a C runtime errno that says
// something else ("Input/output error").
TEST(UpdateFileWindows, FailuresAreTheSystemsOwnCause) {
    TempDir dir;
    const fs::path folder = dir.path() / from_utf8(kFolders[3]);
    fs::create_directories(folder);
    const fs::path existing = folder / "taken.part";
    wintest::write_file(existing, "someone else's");

    struct Case {
        const char* what;
        Status status;
        DWORD code;
    };
    auto created_over_existing = shell::UpdateFile::create_new(existing);
    auto created_in_missing_folder = shell::UpdateFile::create_new(folder / "gone" / "x.part");
    const Case cases[] = {
        {"a partial file that exists already",
         created_over_existing.ok() ? Status(ok_status()) : Status(make_error(created_over_existing.error())),
         ERROR_FILE_EXISTS},
        {"a folder that is gone",
         created_in_missing_folder.ok() ? Status(ok_status()) : Status(make_error(created_in_missing_folder.error())),
         ERROR_PATH_NOT_FOUND},
        {"renaming a partial file that is gone", shell::rename_update_file(folder / "missing.part", folder / "t.msi"),
         ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.status.ok());
        wchar_t* msg = nullptr;
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, c.code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&msg), 0,
                       nullptr);
        std::wstring text = msg != nullptr ? msg : L"";
        if (msg != nullptr) LocalFree(msg);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(c.status.error(), to_utf8(fs::path(text)) + " (os error " + std::to_string(c.code) + ")");
    }
    EXPECT_EQ(read_file(existing), "someone else's");
}

}  // namespace
}  // namespace mirevale
