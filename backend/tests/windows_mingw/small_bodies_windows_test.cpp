// The small Windows bodies that need nothing but the C++ library: job clearing,
// the credential store's lock check and the update's platform choices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/credential_lock.h"
#include "config/log.h"
#include "printing/drawer.h"
#include "shell/update.h"
#include "shell/update_manifest.h"

namespace mirevale::shell {
// Declared where the update code uses them (update.cpp).
std::optional<UpdateDownload> platform_download(const UpdateDownloads& downloads);
std::string folder_opener_program();
}  // namespace mirevale::shell

namespace mirevale {
namespace {

TEST(SmallBodiesWindows, ClearingJobsIsRecordedOnStandardOutputAndInTheLog) {
    const std::vector<std::string> printers = {"POS80", "K\xC3\xBC\x63he \"Bar\" 2"};
    for (const std::string& printer : printers) {
        SCOPED_TRACE(printer);
        // Cleared first so the one log entry checked below can only come from this call.
        clear_logs_for_testing();
        ::testing::internal::CaptureStdout();
        const Status cleared = printing::clear_stuck_print_jobs(printer);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(cleared.ok()) << cleared.error();
        // Standard output and the log must both carry this same line, starting with the same four
        // UTF-8 bytes, with the printer name unquoted.
        const std::string line = "\xF0\x9F\xA7\xB9 Clearing stuck print jobs for printer: " + printer;
        EXPECT_EQ(printed, line + "\n");
        const auto logs = get_latest_logs();
        ASSERT_EQ(logs.size(), 1u);
        // "[2026-01-02T03:04:05.123456789+00:00] " and the line.
        const std::size_t close = logs[0].find("] ");
        ASSERT_NE(close, std::string::npos) << logs[0];
        EXPECT_EQ(logs[0].front(), '[');
        // The six characters before "] " must be "+00:00", so the timestamp is written with a zero
        // UTC offset.
        EXPECT_EQ(logs[0].substr(close - 6, 6), "+00:00") << logs[0];
        EXPECT_EQ(logs[0].substr(close + 2), line);
    }
    // Cleared again so later tests see no entry from this one.
    clear_logs_for_testing();
}

TEST(SmallBodiesWindows, TheCredentialManagerIsNeverLocked) {
    // nullopt here means no locked-entry cause is reported for this service and account.
    EXPECT_EQ(credentials::detail::locked_entry_cause("mirevale-printer", "api-key"), std::nullopt);
}

TEST(SmallBodiesWindows, UpdatesTakeTheWindowsFileAndOpenFoldersInExplorer) {
    shell::UpdateDownloads both;
    // A macOS download is present as well, so the choice must pick the Windows entry by platform,
    // not take whichever exists.
    both.macos = shell::UpdateDownload{"Mirevale.dmg", "1 MB", 1, "https://u.example/m", "macos", "arm64", "2.1.0", "m"};
    both.windows = shell::UpdateDownload{"Mirevale.msi", "2 MB", 2, "https://u.example/w", "windows", "x64", "2.1.0",
                                         "m"};
    const auto chosen = shell::platform_download(both);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->filename, "Mirevale.msi");
    shell::UpdateDownloads mac_only;
    mac_only.macos = both.macos;
    // With only a macOS download, no download is chosen.
    EXPECT_FALSE(shell::platform_download(mac_only).has_value());

    EXPECT_EQ(shell::platform_file_name_rules(), shell::FileNameRules::Windows);
    EXPECT_EQ(shell::folder_opener_program(), "explorer");
}

}  // namespace
}  // namespace mirevale
