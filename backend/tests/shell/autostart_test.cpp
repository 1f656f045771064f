/*
 * Exercises the launch-at-login commands and the entry texts they build. The AutostartLinux
 * fixture points XDG_CONFIG_HOME and HOME into a temporary folder, registers autostart with a
 * fixed program path and then clears the log, so each fixture test starts registered and with an
 * empty log. TearDown restores the saved variables and removes the plugin with
 * install_autostart_plugin(nullptr). Each command both prints and returns its outcome, so tests
 * capture stdout and compare it with the returned JSON and the log. The free tests cover rejection
 * without registration and the pure text builders for the other platforms.
 */
#include "shell/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "config/log.h"

namespace mirevale::shell {
namespace {

namespace fs = std::filesystem;
using mirevale::testing::TempDir;

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    // Keeps only the text after the first "] " in each log line, so the tests compare messages
    // without the log line's prefix.
    for (const auto& line : get_latest_logs()) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

// Points XDG_CONFIG_HOME (and HOME) at a temporary folder for one test.
class AutostartLinux : public ::testing::Test {
protected:
    void SetUp() override {
        // Saving both variables before overwriting them lets TearDown put the environment back,
        // including unsetting names that were absent.
        save("XDG_CONFIG_HOME");
        save("HOME");
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("HOME", (dir_ / "home").c_str(), 1);
        // The path contains a space, so the desktop entry has to quote it, as
        // EntryStartsTheProgramHidden checks on the Exec line.
        settings_.program_path = "/opt/Mirevale Printer/mirevale-printer";
        // Registration happens before the log is cleared, so anything it logs stays out of the
        // tests' log expectations.
        ASSERT_TRUE(register_autostart(settings_).ok());
        clear_logs_for_testing();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // A saved nullopt means the variable was unset before the test, so it is unset again
            // rather than set to an empty string.
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        // Drops the plugin registered in SetUp, so state from one test does not carry into the
        // next.
        install_autostart_plugin(nullptr);
    }
    void save(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    TempDir dir_;
    AutostartSettings settings_;
    // Each pair is a variable name and its value before the test, or nullopt if it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AutostartLinux, EnableCheckDisable) {
    const fs::path entry = dir_ / "config" / "autostart" / "mirevale-printer.desktop";

    ::testing::internal::CaptureStdout();
    // The status check before enabling must report false, which shows that the fresh config folder
    // holds no entry.
    Result<nlohmann::json> off = is_autostart_enabled();
    Result<nlohmann::json> enabled = enable_autostart();
    Result<nlohmann::json> on = is_autostart_enabled();
    // Only the enable call has logged so far: the status queries print their answer but do not log
    // it.
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Autostart enabled successfully"});
    // A second enable on an existing entry still succeeds, and it prints and logs the same message
    // again.
    Result<nlohmann::json> again = enable_autostart();
    Result<nlohmann::json> disabled = disable_autostart();
    Result<nlohmann::json> off_again = is_autostart_enabled();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Autostart enabled: false\n"
              "Autostart enabled successfully\n"
              "Autostart enabled: true\n"
              "Autostart enabled successfully\n"
              "Autostart disabled successfully\n"
              "Autostart enabled: false\n");

    // The results are examined only after GetCapturedStdout, so an early return from ASSERT cannot
    // leave stdout captured.
    ASSERT_TRUE(off.ok() && enabled.ok() && on.ok() && again.ok() && disabled.ok() && off_again.ok());
    EXPECT_EQ(off.value().dump(), R"({"enabled":false,"success":true})");
    EXPECT_EQ(enabled.value().dump(), R"({"message":"Autostart enabled successfully","success":true})");
    EXPECT_EQ(on.value().dump(), R"({"enabled":true,"success":true})");
    EXPECT_EQ(disabled.value().dump(), R"({"message":"Autostart disabled successfully","success":true})");
    EXPECT_EQ(off_again.value().dump(), R"({"enabled":false,"success":true})");
    // Disabling deletes the entry file itself, so the following status check reports false.
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"Autostart enabled successfully", "Autostart enabled successfully",
                                                        "Autostart disabled successfully"}));
}

TEST_F(AutostartLinux, EntryStartsTheProgramHidden) {
    ::testing::internal::CaptureStdout();
    // The printed output is discarded here; this test checks only the written file.
    ASSERT_TRUE(enable_autostart().ok());
    ::testing::internal::GetCapturedStdout();
    const fs::path dir = dir_ / "config" / "autostart";
    EXPECT_EQ(mirevale::testing::read_file(dir / "mirevale-printer.desktop"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Mirevale Printer\n"
              "Comment=Mirevale Printer startup script\n"
              "Exec=\"/opt/Mirevale Printer/mirevale-printer\" --hidden\n"
              "StartupNotify=false\n"
              "Terminal=false\n");
    // Nothing but the entry is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AutostartLinux, WithoutXdgConfigHomeUsesDotConfig) {
    // Without XDG_CONFIG_HOME, the entry goes under HOME/.config/autostart. HOME still points into
    // dir_ from SetUp, and TearDown restores both variables.
    unsetenv("XDG_CONFIG_HOME");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(enable_autostart().ok());
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(dir_ / "home" / ".config" / "autostart" / "mirevale-printer.desktop"));
}

TEST_F(AutostartLinux, FailureTextsCarryTheCause) {
    // A file where the autostart folder should be: the entry cannot be made.
    fs::create_directories(dir_ / "config");
    // A plain file sits where the autostart folder should be, so creating the folder or the entry
    // inside it fails.
    mirevale::testing::write_file(dir_ / "config" / "autostart", "not a folder");
    ::testing::internal::CaptureStdout();
    Result<nlohmann::json> enabled = enable_autostart();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(enabled.ok());
    // rfind(prefix, 0) == 0 checks only that the error starts with the prefix; the rest of the
    // text is the underlying cause, which varies.
    EXPECT_EQ(enabled.error().rfind("Failed to enable autostart: ", 0), 0u) << enabled.error();
    // The same error text is printed once with a trailing newline and logged once.
    EXPECT_EQ(printed, enabled.error() + "\n");
    EXPECT_EQ(log_messages(), std::vector<std::string>{enabled.error()});
}

TEST(Autostart, WithoutRegistrationEveryCommandIsRejected) {
    // This test is outside the fixture, so it removes any plugin itself to make sure none is
    // registered.
    install_autostart_plugin(nullptr);
    clear_logs_for_testing();
    ::testing::internal::CaptureStdout();
    Result<nlohmann::json> enabled = enable_autostart();
    Result<nlohmann::json> disabled = disable_autostart();
    Result<nlohmann::json> status = is_autostart_enabled();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(enabled.ok());
    ASSERT_FALSE(disabled.ok());
    ASSERT_FALSE(status.ok());
    // Each command puts its own action before the shared cause text.
    EXPECT_EQ(enabled.error(), "Failed to enable autostart: launch at login is not available");
    EXPECT_EQ(disabled.error(), "Failed to disable autostart: launch at login is not available");
    EXPECT_EQ(status.error(), "Failed to check autostart status: launch at login is not available");
    // The status question only prints its failure.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{enabled.error(), disabled.error()}));
}

TEST(Autostart, EntryTextsOfTheOtherPlatforms) {
    AutostartSettings settings;
    // The "&" in the path checks that the plist escapes it as "&amp;" inside the string element.
    settings.program_path = "/Applications/Mirevale & Co.app/Contents/MacOS/mirevale-printer";
    EXPECT_EQ(launch_agent_plist(settings),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key>\n"
              "  <string>mirevale-printer</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/Applications/Mirevale &amp; Co.app/Contents/MacOS/mirevale-printer</string>\n"
              "    <string>--hidden</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "</dict>\n"
              "</plist>\n");
    settings.program_path = "C:\\Program Files\\Mirevale Printer\\mirevale-printer.exe";
    // The run-key command quotes the whole path because it contains spaces, then appends --hidden.
    EXPECT_EQ(run_key_command(settings), "\"C:\\Program Files\\Mirevale Printer\\mirevale-printer.exe\" --hidden");
}

TEST(Autostart, DesktopExecQuoting) {
    AutostartSettings settings;
    // A plain path stays unquoted. A space, "$" or double quote forces quotes, and "$" and the
    // double quote each get a doubled backslash before them in the file (written as four
    // backslashes in the C++ literal). "%" is doubled to "%%" and does not force quotes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/mirevale-printer", "Exec=/usr/bin/mirevale-printer --hidden"},
        {"/opt/a b/p", "Exec=\"/opt/a b/p\" --hidden"},
        {"/opt/$x/p", "Exec=\"/opt/\\\\$x/p\" --hidden"},
        {"/opt/100%/p", "Exec=/opt/100%%/p --hidden"},
        {"/opt/a\"b/p", "Exec=\"/opt/a\\\\\"b/p\" --hidden"},
    };
    for (const auto& [path, exec] : cases) {
        settings.program_path = path;
        const std::string text = desktop_entry_text(settings);
        // The surrounding newlines make the match cover a whole line, so an Exec line with extra
        // or missing text fails.
        EXPECT_NE(text.find("\n" + exec + "\n"), std::string::npos) << path << "\n" << text;
    }
}

}  // namespace
}  // namespace mirevale::shell
