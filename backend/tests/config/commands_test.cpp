// The configuration commands against temporary folders and the session's
// Secret Service (a fresh unlocked keyring started by scripts/with-services.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "common/temp_dir.h"
#include "config/commands.h"
#include "config/credential_store.h"
#include "config/env.h"
#include "config/file_io.h"
#include "config/log.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Service under which each test's keyring entry is made, through use_entry_for_testing.
constexpr const char* kTestService = "mirevale-printer-test";

// Process id plus a random number, so that runs at the same time do not share an entry.
std::string unique_account() {
    std::random_device rd;
    return "venue-key-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// What another program sees in the store, through the Secret Service's own tool.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
    // The service and account go to the shell inside single quotes; the names made in this file
    // contain none. stderr is dropped, so a missing entry reads as empty.
    const std::string cmd = "secret-tool lookup server '" + service + "' user '" + account + "' 2>/dev/null";
    std::string out;
    // If popen fails the result stays empty, the same as for a missing entry.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 256> buf{};
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

// Each test: its own keyring entry, a temporary folder as the current folder
// (so that no `.env` of the checkout is found), no DOMAIN_URL.
class ConfigCommands : public ::testing::Test {
protected:
    // Points the credential code at this test's entry, moves into an empty work folder so that no
    // .env above it is found, saves and unsets DOMAIN_URL, and drops any .env values read earlier
    // in the process.
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            // scripts/test.sh always provides one: without it these tests would prove nothing.
            FAIL() << "no session bus (DBUS_SESSION_BUS_ADDRESS is unset): run inside dbus-run-session through "
                      "scripts/with-services.sh, as scripts/test.sh does";
        }
        account_ = unique_account();
        credentials::use_entry_for_testing(kTestService, account_);
        old_cwd_ = fs::current_path();
        fs::create_directories(tmp_.path() / "work");
        fs::current_path(tmp_.path() / "work");
        if (const char* v = std::getenv("DOMAIN_URL")) saved_domain_ = v;
        ::unsetenv("DOMAIN_URL");
        clear_dotenv_for_testing();
        config_path_ = (tmp_.path() / "config.json").string();
    }

    void TearDown() override {
        // old_cwd_ is still empty when SetUp stopped at the missing-bus failure, so there is
        // nothing to undo.
        if (old_cwd_.empty()) return;
        (void)credentials::remove_key();
        fs::current_path(old_cwd_);
        if (saved_domain_) ::setenv("DOMAIN_URL", saved_domain_->c_str(), 1);
        clear_dotenv_for_testing();
    }

    std::string lookup() const { return secret_tool_lookup(kTestService, account_); }

    TempDir tmp_;
    std::string account_;
    fs::path old_cwd_;
    std::optional<std::string> saved_domain_;
    std::string config_path_;
};

// A full record with the given key. sample("") is how that record looks on disk, because the key
// is never written to the file.
Config sample(std::string key) {
    return Config{"https://orders.example", std::move(key), "POS80",
                  nlohmann::json{{"Kitchen", {{"printerName", "POS80"}, {"isThermal", true}}}}, true, false};
}

TEST_F(ConfigCommands, MissingFileGivesTheDefaultRecordAndCreatesNothing) {
    const auto got = get_config(config_path_);
    ASSERT_TRUE(got.ok()) << got.error();
    // A missing file gives the defaults: empty domain and key, printer POS80, no mappings, and
    // both drawer flags false.
    EXPECT_EQ(got.value().dump(),
              R"({"domainUrl":"","key":"","printerName":"POS80","printerMappings":{},)"
              R"("openDrawerAfterPrint":false,"drawerPin":false})");
    EXPECT_FALSE(fs::exists(config_path_));
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "work"));
}

TEST_F(ConfigCommands, SavedRecordReadsBackWithTheKeyKeptOutOfTheFile) {
    const auto saved = save_config(config_path_, sample("venue-secret-1"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value().dump(), R"({"success":true})");

    Config in_file = sample("");
    EXPECT_EQ(read_file(config_path_), config_to_pretty_json(in_file).value());
    EXPECT_EQ(lookup(), "venue-secret-1");

    const auto got = get_config(config_path_);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), config_to_json(sample("venue-secret-1")));
    // Only config.json is left in the folder: no temporary file of the write.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 2);  // work/ + file

    // Saving without a key never replaces the stored one.
    ASSERT_TRUE(save_config(config_path_, sample("")).ok());
    EXPECT_EQ(read_file(config_path_), config_to_pretty_json(in_file).value());
    EXPECT_EQ(lookup(), "venue-secret-1");
    const auto kept = get_config(config_path_);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept.value(), config_to_json(sample("venue-secret-1")));
}

TEST_F(ConfigCommands, KeyLeftInAnOldFileIsUsedAndMovesToTheStoreAtTheNextWrite) {
    write_file(config_path_, R"({"domainUrl":"d","key":"old-key","printerName":"POS80"})");
    auto got = get_config(config_path_);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value()["key"], "old-key");
    // The first write moves the key into the store.
    EXPECT_EQ(lookup(), "");  // reading does not move it

    const auto mapped = save_printer_mappings(config_path_, nlohmann::json{{"Bar", "POS58"}});
    ASSERT_TRUE(mapped.ok()) << mapped.error();
    EXPECT_TRUE(mapped.value().is_null());
    // The key moved into the store and is blanked in the file. Members missing from the old file
    // come out as null.
    EXPECT_EQ(lookup(), "old-key");
    EXPECT_EQ(read_file(config_path_),
              "{\n  \"domainUrl\": \"d\",\n  \"key\": \"\",\n  \"printerName\": \"POS80\",\n"
              "  \"printerMappings\": {\n    \"Bar\": \"POS58\"\n  },\n"
              "  \"openDrawerAfterPrint\": null,\n  \"drawerPin\": null\n}");
    got = get_config(config_path_);
    ASSERT_TRUE(got.ok()) << got.error();
    // The key is now read back from the store rather than from the file.
    EXPECT_EQ(got.value()["key"], "old-key");
}

TEST_F(ConfigCommands, MappingsSaveWithAnEmptyKeyLeavesTheStoredKeyAlone) {
    ASSERT_TRUE(credentials::store_key("kept-key").ok());
    write_file(config_path_, R"({"domainUrl":"d","key":"","drawerPin":true})");
    const auto mapped = save_printer_mappings(config_path_, nullptr);
    ASSERT_TRUE(mapped.ok()) << mapped.error();
    EXPECT_EQ(lookup(), "kept-key");
    const auto back = config_from_json_text(read_file(config_path_));
    ASSERT_TRUE(back.ok());
    // A null mappings value is written as null, and members absent from the file stay absent
    // instead of taking defaults.
    EXPECT_EQ(back.value(), (Config{"d", "", std::nullopt, nullptr, std::nullopt, true}));
    EXPECT_NE(read_file(config_path_).find("\"printerMappings\": null"), std::string::npos);
}

// Unlike the defaults of get_config, a record made for a mappings save has printerName null, while
// both drawer flags are false.
TEST_F(ConfigCommands, MappingsSaveOnAMissingFileStartsFromANewRecord) {
    const auto mapped = save_printer_mappings(config_path_, nlohmann::json{{"Kitchen", "POS80"}});
    ASSERT_TRUE(mapped.ok()) << mapped.error();
    EXPECT_EQ(read_file(config_path_),
              "{\n  \"domainUrl\": \"\",\n  \"key\": \"\",\n  \"printerName\": null,\n"
              "  \"printerMappings\": {\n    \"Kitchen\": \"POS80\"\n  },\n"
              "  \"openDrawerAfterPrint\": false,\n  \"drawerPin\": false\n}");
}

TEST_F(ConfigCommands, FileErrorsRejectWithTheirTexts) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: the path is a folder
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a folder", "", "Is a directory (os error 21)"},
        {"no key member", R"({"domainUrl":"d"})", "missing field `key` at line 1 column 17"},
        {"not UTF-8", "{\"domainUrl\":\"\xff\",\"key\":\"\"}", "stream did not contain valid UTF-8"},
    };
    // Each case is checked for a read and for a mappings save, and both must report the same text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = tmp_.path() / (std::string(c.name) + ".json");
        if (c.bytes.empty()) {
            fs::create_directory(path);
        } else {
            write_file(path, c.bytes);
        }
        const auto got = get_config(path.string());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);
        const auto mapped = save_printer_mappings(path.string(), nullptr);
        ASSERT_FALSE(mapped.ok());
        EXPECT_EQ(mapped.error(), c.error);
    }
}

// Neither kind of save creates the missing parent folder.
TEST_F(ConfigCommands, MissingFolderIsRejectedAndNothingIsCreated) {
    const fs::path missing = tmp_.path() / "missing";
    const auto saved = save_config((missing / "config.json").string(), sample("k-missing"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing));
    const auto mapped = save_printer_mappings((missing / "config.json").string(), nullptr);
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing));
}

// The .env sits two folders above the current one, so it is found by searching upward. The lines
// with export, spaces around = and a trailing # comment are all accepted.
TEST_F(ConfigCommands, DotenvInAParentFolderNeverOverridesTheEnvironment) {
    const fs::path deep = tmp_.path() / "work" / "a" / "b";
    fs::create_directories(deep);
    write_file(tmp_.path() / "work" / ".env",
               "# service\nexport OTHER_SETTING = 'x'\nDOMAIN_URL=https://from-dotenv.example # local\n");
    fs::current_path(deep);

    ::setenv("DOMAIN_URL", "https://from-env.example", 1);
    auto got = get_environment_domain_url();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), "https://from-env.example");
    auto config = get_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config.value()["domainUrl"], "https://from-env.example");

    ::setenv("DOMAIN_URL", "", 1);
    got = get_environment_domain_url();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), "");

    ::unsetenv("DOMAIN_URL");
    got = get_environment_domain_url();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), "https://from-dotenv.example");
    EXPECT_EQ(std::getenv("DOMAIN_URL"), nullptr);  // the environment itself is untouched
}

TEST_F(ConfigCommands, DotenvReadingStopsAtTheFirstBadLine) {
    const std::string missing_text =
        "DOMAIN_URL environment variable is required: create a .env file in the backend's source folder "
        "(backend/) with a line DOMAIN_URL=<the service's address>";
    // With no .env anywhere, the error is one line and names what to create.
    auto got = get_environment_domain_url();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), missing_text);
    EXPECT_EQ(got.error().find('\n'), std::string::npos);

    // The second line has no =, so reading stops there and the DOMAIN_URL after it is never seen.
    // This failure is not remembered: the next call reads the file again.
    write_file(tmp_.path() / "work" / ".env", "A=1\nthis line has no equals sign\nDOMAIN_URL=https://late.example\n");
    got = get_environment_domain_url();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), missing_text);

    // A value before the bad line is kept, with its quotes removed.
    write_file(tmp_.path() / "work" / ".env", "DOMAIN_URL=\"https://early.example\"\nnot valid\n");
    got = get_environment_domain_url();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got.value(), "https://early.example");

    // A value taken once stays for the life of the process, even from another folder.
    write_file(tmp_.path() / "work" / ".env", "DOMAIN_URL=https://changed.example\n");
    // The changed file is not read again.
    got = get_environment_domain_url();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), "https://early.example");
}

TEST_F(ConfigCommands, ConfigPathIsCreatedUnderXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "xdg").c_str(), 1);

    // The folder mirevale-printer is created under XDG_CONFIG_HOME but the file itself is not, and
    // a second call returns the same path.
    const auto first = get_config_path_command();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), (tmp_.path() / "xdg" / "mirevale-printer" / "config.json").string());
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "xdg" / "mirevale-printer"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "xdg" / "mirevale-printer" / "config.json"));
    const auto second = get_config_path_command();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value(), first.value());

    // A plain file where the folder should be makes creating the folder fail with "Not a
    // directory".
    write_file(tmp_.path() / "plain-file", "x");
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "plain-file").c_str(), 1);
    const auto blocked = get_config_path_command();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "Could not create config directory: Not a directory (os error 20)");

    // The caller's XDG_CONFIG_HOME is restored, or unset again if it had none.
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

TEST_F(ConfigCommands, LatestLogsCommandListsTheLines) {
    // The log is shared by the whole process, so it is cleared before and after the test.
    clear_logs_for_testing();
    add_log("one");
    add_log("two");
    const auto got = get_latest_logs_command();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got.value().size(), 2u);
    EXPECT_EQ(got.value()[0], get_latest_logs()[0]);
    EXPECT_EQ(got.value()[1], get_latest_logs()[1]);
    clear_logs_for_testing();
}

// A poll reads config.json on a worker thread while the page may be saving it.
TEST(ConfigFile, AReaderNeverSeesAPartialFileWhileItIsReplaced) {
    TempDir tmp;
    const std::string path = (tmp.path() / "config.json").string();
    // Two records of very different sizes, large enough that a write in place
    // would be seen half done.
    nlohmann::json big = nlohmann::json::object();
    for (int i = 0; i < 1500; ++i) big["printer " + std::to_string(i)] = {{"printerName", "POS80"}, {"isThermal", true}};
    const std::string small_text = config_to_pretty_json(Config{"d", "", "POS80", {{"A", "B"}}, false, false}).value();
    const std::string big_text = config_to_pretty_json(Config{"d", "", "POS80", big, false, false}).value();
    ASSERT_TRUE(detail::replace_file_atomically(path, small_text).ok());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::string first_bad;
    // The reader keeps going until the writer is done and at least 50 reads have happened, with a
    // cap of 100000. Any read that fails or matches neither full text counts as bad, and only the
    // first bad one is kept for the message.
    std::thread reader([&] {
        while (!done.load() || reads.load() < 50) {
            auto bytes = detail::read_whole_file(path);
            ++reads;
            if (!bytes.ok() || (bytes.value() != small_text && bytes.value() != big_text)) {
                if (bad++ == 0) first_bad = bytes.ok() ? bytes.value().substr(0, 200) : bytes.error();
            }
            if (reads.load() > 100000) break;
        }
    });
    for (int i = 0; i < 150; ++i) {
        // Even values of i write the big mappings and odd values the small ones, so each save
        // replaces the file with one of a very different size.
        const auto written = save_printer_mappings(path, (i % 2 == 0) ? big : nlohmann::json{{"A", "B"}});
        EXPECT_TRUE(written.ok()) << written.error();
        if (!written.ok()) break;
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << first_bad;
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace mirevale

namespace mirevale {
namespace {

TEST(ConfigFile, ReplacingKeepsPermissionsAndWritesThroughALink) {
    namespace fs = std::filesystem;
    testing::TempDir tmp;
    const fs::path target = tmp.path() / "real.json";
    const fs::path link = tmp.path() / "config.json";
    testing::write_file(target, R"({"domainUrl":"d","key":""})");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // config.json is a symbolic link to real.json, which only its owner may read or write.
    fs::create_symlink(target, link);

    const auto written = save_printer_mappings(link.string(), nlohmann::json{{"A", "B"}});
    ASSERT_TRUE(written.ok()) << written.error();
    // The link survives and the target keeps its owner-only permissions while taking the new
    // mappings. The folder still holds only the link and the target, with no temporary file left
    // behind.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const auto back = config_from_json_text(testing::read_file(target));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value().printerMappings, (nlohmann::json{{"A", "B"}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace mirevale
