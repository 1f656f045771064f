/*
 * Tests open_folder_with, which hands a folder path to an opener program. recording_opener writes
 * a shell script that records its arguments in an "argv" file, prints to both output streams and
 * exits with a chosen status. open_with clears the log, captures stdout around one call and
 * returns the reply, the printed text and the log lines together in Opened. The tests check that
 * the folder arrives as one unchanged argument whatever the exit status, and that a missing folder
 * or a missing opener yields an error text without printing or logging.
 */
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "config/log.h"
#include "shell/update.h"

namespace mirevale::shell {
namespace {

namespace fs = std::filesystem;
using mirevale::testing::read_file;
using mirevale::testing::TempDir;
using mirevale::testing::write_file;

// A stand-in for the file browser: records how many arguments it got and each
// one on its own line, chatters on both output streams, and ends with the
// given exit status.
fs::path recording_opener(const TempDir& dir, int exit_status) {
    const fs::path script = dir / "opener";
    // The first line of argv is the argument count ("$#"), followed by each argument on its own
    // line, so a folder split at blanks would show a count above 1.
    write_file(script, "#!/bin/sh\n"
                       "printf '%s\\n' \"$#\" > \"" + (dir / "argv").string() + "\"\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + (dir / "argv").string() + "\"; done\n"
                       "echo 'opened'; echo 'noise' >&2\n"
                       "exit " + std::to_string(exit_status) + "\n");
    ::chmod(script.c_str(), 0700);
    return script;
}

struct Opened {
    Result<nlohmann::json> reply;
    std::string printed;
    std::vector<std::string> logs;
};

Opened open_with(const std::optional<fs::path>& folder, const std::string& opener) {
    clear_logs_for_testing();
    ::testing::internal::CaptureStdout();
    Result<nlohmann::json> reply = open_folder_with(folder, opener);
    // The logs are read after the call, so they hold only what this one call logged since the
    // clear.
    return {std::move(reply), ::testing::internal::GetCapturedStdout(), get_latest_logs()};
}

TEST(DownloadsFolder, TheFolderReachesTheOpenerAsOneUnchangedArgument) {
    // The statuses 0, 1 and 255 all expect success, so the opener's exit status is not treated as
    // a failure.
    const std::vector<std::pair<std::string, int>> cases = {
        {"/home/counter/Downloads", 0},
        // Blanks and non-ASCII in the path; any exit status counts as opened.
        {"/home/K\xC3\xBC\x63he Kasse/Down loads \xE2\x82\xAC", 1},
        {"/srv/-leading dash/'quoted' \"too\"; $HOME", 255},
    };
    for (const auto& [folder, status] : cases) {
        SCOPED_TRACE(folder);
        TempDir dir;
        const fs::path opener = recording_opener(dir, status);
        const Opened opened = open_with(fs::path(folder), opener.string());
        ASSERT_TRUE(opened.reply.ok()) << opened.reply.error();
        EXPECT_EQ(opened.reply.value().dump(), R"({"message":"Downloads folder opened","success":true})");
        // "1\n" plus the folder means exactly one argument, byte for byte the folder: blanks, the
        // dash, quotes, the semicolon and $HOME all arrive unexpanded.
        EXPECT_EQ(read_file(dir / "argv"), "1\n" + folder + "\n");
        // The opener's output is thrown away; the command itself neither prints nor logs.
        EXPECT_EQ(opened.printed, "");
        EXPECT_TRUE(opened.logs.empty());
    }
}

TEST(DownloadsFolder, FailuresAreRejectedWithTheirTexts) {
    TempDir dir;
    const fs::path opener = recording_opener(dir, 0);

    // A nullopt folder stands for no downloads directory found; the opener must not run, which the
    // absent argv file confirms.
    const Opened none = open_with(std::nullopt, opener.string());
    ASSERT_FALSE(none.reply.ok());
    EXPECT_EQ(none.reply.error(), "Could not find downloads directory");
    EXPECT_FALSE(fs::exists(dir / "argv")) << "no process may start without a folder";
    EXPECT_EQ(none.printed, "");
    EXPECT_TRUE(none.logs.empty());

    // The opener path does not exist, so the error carries the system's error text and number
    // after the "Failed to open downloads folder: " prefix.
    const Opened missing = open_with(fs::path("/tmp"), (dir / "no such opener").string());
    ASSERT_FALSE(missing.reply.ok());
    EXPECT_EQ(missing.reply.error(), "Failed to open downloads folder: No such file or directory (os error 2)");
    EXPECT_EQ(missing.printed, "");
    EXPECT_TRUE(missing.logs.empty());
}

}  // namespace
}  // namespace mirevale::shell
