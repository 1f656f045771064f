// The settings and the job journal of a counter PC whose user profile is
// named "José", "Küche Kasse €" or "张三": the program's own settings and
// journal code, run where Windows reads a narrow path in the ANSI code page.
// Each file lives in a profile folder of that name, as under C:\Users.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/commands.h"
#include "config/config.h"
#include "jobs/journal.h"
#include "stand_ins/sqlite_stand_in.h"
#include "windows_test_support.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using wintest::from_utf8;
using wintest::read_file;
using wintest::TempDir;
using wintest::to_utf8;
using wintest::write_file;

const std::vector<std::string> kProfiles = {
    "Jos\xC3\xA9",
    "K\xC3\xBC" "che Kasse \xE2\x82\xAC",
    "\xE5\xBC\xA0\xE4\xB8\x89",
};

// <temp>\<profile>\AppData\Roaming\mirevale-printer, made.
fs::path settings_folder(const TempDir& dir, const std::string& profile) {
    const fs::path folder = dir.path() / from_utf8(profile) / "AppData" / "Roaming" / "mirevale-printer";
    fs::create_directories(folder);
    return folder;
}

Config counter_settings() {
    Config c;
    c.domainUrl = "https://orders.example.test";
    c.printerName = "K\xC3\xBC" "che";
    c.printerMappings = nlohmann::json{{"kitchen", "POS80"}, {"bar", "POS58"}};
    c.openDrawerAfterPrint = true;
    c.drawerPin = true;
    return c;
}

nlohmann::json reply_of(const Result<nlohmann::ordered_json>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? nlohmann::json::parse(r.value().dump()) : nlohmann::json();
}

TEST(ProfilePathsWindows, SettingsWrittenUnderTheProfileAreReadBack) {
    for (const std::string& profile : kProfiles) {
        SCOPED_TRACE(profile);
        TempDir dir;
        const fs::path folder = settings_folder(dir, profile);
        const std::string path = to_utf8(folder / "config.json");

        // A file the program finds at start, written before it ran.
        write_file(folder / "config.json",
                   R"({"domainUrl":"https://read.example.test","key":"","printerName":"POS80",)"
                   R"("printerMappings":{"kitchen":"POS80"},"openDrawerAfterPrint":true,"drawerPin":false})");
        const nlohmann::json read = reply_of(get_config(path));
        ASSERT_TRUE(read.is_object());
        EXPECT_EQ(read.value("domainUrl", ""), "https://read.example.test");
        EXPECT_EQ(read["printerMappings"], (nlohmann::json{{"kitchen", "POS80"}}));
        EXPECT_EQ(read["openDrawerAfterPrint"], true);

        // A save, then what the next start reads.
        ASSERT_TRUE(save_config(path, counter_settings()));
        const nlohmann::json on_disk = nlohmann::json::parse(read_file(folder / "config.json"));
        EXPECT_EQ(on_disk["domainUrl"], "https://orders.example.test");
        const nlohmann::json after = reply_of(get_config(path));
        EXPECT_EQ(after["domainUrl"], "https://orders.example.test");
        EXPECT_EQ(after["printerName"], "K\xC3\xBC" "che");
        EXPECT_EQ(after["printerMappings"], (nlohmann::json{{"kitchen", "POS80"}, {"bar", "POS58"}}));
        EXPECT_EQ(after["openDrawerAfterPrint"], true);
        EXPECT_EQ(after["drawerPin"], true);
    }
}

TEST(ProfilePathsWindows, SavingPrinterMappingsKeepsTheOtherSettings) {
    for (const std::string& profile : kProfiles) {
        SCOPED_TRACE(profile);
        TempDir dir;
        const fs::path folder = settings_folder(dir, profile);
        const std::string path = to_utf8(folder / "config.json");
        ASSERT_TRUE(save_config(path, counter_settings()));

        const nlohmann::json mappings = {{"kitchen", "Bondrucker"}};
        ASSERT_TRUE(save_printer_mappings(path, mappings));

        const nlohmann::json on_disk = nlohmann::json::parse(read_file(folder / "config.json"));
        EXPECT_EQ(on_disk["domainUrl"], "https://orders.example.test");
        EXPECT_EQ(on_disk["printerName"], "K\xC3\xBC" "che");
        EXPECT_EQ(on_disk["printerMappings"], mappings);
        EXPECT_EQ(on_disk["openDrawerAfterPrint"], true);
        EXPECT_EQ(on_disk["drawerPin"], true);
    }
}

// Names in the folder that the journal set aside.
std::vector<std::string> set_aside_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = to_utf8(e.path().filename());
        if (name.find(".damaged-") != std::string::npos) names.push_back(name);
    }
    return names;
}

// A journal the program can read and write stays where it is and is handed
// to SQLite by its UTF-8 name; one that another program holds open without
// sharing is still found unusable.
TEST(ProfilePathsWindows, TheJournalChecksItsFileBeforeItOpensIt) {
    const std::string bytes = std::string("SQLite format 3\0", 16) + std::string(84, '\x01');
    for (const std::string& profile : kProfiles) {
        SCOPED_TRACE(profile);
        TempDir dir;
        const fs::path folder = settings_folder(dir, profile);
        const fs::path file = folder / "job-journal.db";
        const std::string path = to_utf8(file);

        write_file(file, bytes);
        const int opens = standin::sqlite_opens;
        {
            jobs::JobJournal journal(path);
        }
        EXPECT_EQ(read_file(file), bytes);
        EXPECT_EQ(set_aside_in(folder), std::vector<std::string>{});
        EXPECT_GT(standin::sqlite_opens, opens);
        EXPECT_EQ(standin::last_sqlite_open, path);

        // Held by another program without sharing: the check finds it, and
        // SQLite is never asked.
        HANDLE held = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        const int before_held = standin::sqlite_opens;
        {
            jobs::JobJournal journal(path);
        }
        CloseHandle(held);
        EXPECT_EQ(standin::sqlite_opens, before_held);
    }
}

}  // namespace
}  // namespace mirevale
