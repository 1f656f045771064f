// The configuration commands when the credential store cannot be read. Run by
// keyring_outage.sh, once with a keyring that holds the key but is locked (and
// no way to show the unlock prompt), once with no Secret Service at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "config/commands.h"
#include "config/credential_store.h"
#include "config/env.h"

namespace mirevale {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

class CredentialOutage : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = env_or_empty("MIREVALE_KEYRING_STATE");
        if (state_.empty()) {
            FAIL() << "MIREVALE_KEYRING_STATE is unset: these tests run only through keyring_outage.sh "
                      "(ctest -R credential_outage)";
        }
        credentials::use_entry_for_testing(env_or_empty("MIREVALE_KEYRING_SERVER"), env_or_empty("MIREVALE_KEYRING_ACCOUNT"));
        fs::create_directories(tmp_.path() / "work");
        fs::current_path(tmp_.path() / "work");  // no `.env` of the checkout
        ::unsetenv("DOMAIN_URL");
        clear_dotenv_for_testing();
        config_path_ = (tmp_.path() / "config.json").string();
    }

    // What the page is told instead of the key.
    std::string read_cause() const {
        const std::string prefix = "Could not read the key from the credential store: ";
        if (state_ == "locked") return prefix + "the keyring that holds it is locked and was not unlocked";
        return prefix + "The name org.freedesktop.secrets was not provided by any .service files";
    }

    std::string save_cause() const {
        const std::string prefix = "Could not save the key in the credential store: ";
        if (state_ == "locked") return prefix + "Cannot create an item in a locked collection";
        return prefix + "The name org.freedesktop.secrets was not provided by any .service files";
    }

    std::string state_;
    TempDir tmp_;
    std::string config_path_;
};

TEST_F(CredentialOutage, ReadingKeepsTheRestOfTheRecordAndNamesTheCause) {
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        std::string reply_without_cause;
        bool store_read;
    };
    const std::string record =
        R"({"domainUrl":"https://orders.example","key":"","printerName":"POS80",)"
        R"("printerMappings":{"Kitchen":{"isThermal":true,"printerName":"POS80"}},"openDrawerAfterPrint":true,"drawerPin":false})";
    const std::vector<Case> cases = {
        {"saved record", record, record, true},
        {"no file", "",
         R"({"domainUrl":"","key":"","printerName":"POS80","printerMappings":{},"openDrawerAfterPrint":false,"drawerPin":false})",
         true},
        // An old file that still holds its key needs no store.
        {"key in the file", R"({"domainUrl":"d","key":"old-key"})",
         R"({"domainUrl":"d","key":"old-key","printerName":null,"printerMappings":null,"openDrawerAfterPrint":null,"drawerPin":null})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(config_path_);
        if (!c.file.empty()) write_file(config_path_, c.file);
        const auto got = get_config(config_path_);
        ASSERT_TRUE(got.ok()) << got.error();
        std::string expected = c.reply_without_cause;
        // A locked keyring that holds the entry is not read here: its read
        // would wait for the unlock prompt. The page then asks for the key on
        // its own, and that read names the cause (no prompt can show here).
        if (c.store_read && state_ == "locked") {
            expected.insert(expected.size() - 1, R"(,"keyLocked":true)");
        } else if (c.store_read) {
            expected.insert(expected.size() - 1, R"(,"keyError":")" + read_cause() + "\"");
        }
        EXPECT_EQ(got.value().dump(), expected);
        if (c.store_read && state_ == "locked") {
            const auto key = wait_for_saved_key(std::chrono::seconds(60));
            ASSERT_TRUE(key.ok()) << key.error();
            EXPECT_EQ(key.value().dump(), R"({"keyError":")" + read_cause() + "\"}");
        }
    }
}

TEST_F(CredentialOutage, SavingWithoutAKeyWritesTheFileAndLeavesTheStoredKeyAlone) {
    const Config config{"https://orders.example", "", "POS80", nlohmann::json{{"Kitchen", "POS80"}}, false, true};
    const auto saved = save_config(config_path_, config);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(read_file(config_path_), config_to_pretty_json(config).value());

    const auto mapped = save_printer_mappings(config_path_, nlohmann::json{{"Bar", "POS58"}});
    ASSERT_TRUE(mapped.ok()) << mapped.error();
    // keyring_outage.sh checks afterwards that the locked keyring still holds its key.
}

// A save the person did not ask for must not open the unlock prompt: with the
// keyring locked it leaves the key out, saves the rest and says why. Without a
// Secret Service nothing could prompt, and the save is refused as before.
TEST_F(CredentialOutage, ASaveThatMustNotPromptLeavesTheKeyOutOfALockedStore) {
    const std::string before = R"({"domainUrl":"d","key":"","drawerPin":true})";
    write_file(config_path_, before);
    const Config typed{"https://orders.example", "typed-key-123", "POS80", nlohmann::json{{"Kitchen", "POS80"}}, true,
                       false};
    const auto saved = save_config(config_path_, typed, KeyPrompt::Never);
    if (state_ == "locked") {
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(saved.value().dump(),
                  R"({"success":true,"keyError":"Could not save the key in the credential store: the keyring is locked"})");
        Config without_key = typed;
        without_key.key.clear();
        EXPECT_EQ(read_file(config_path_), config_to_pretty_json(without_key).value());
    } else {
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), save_cause());
        EXPECT_EQ(read_file(config_path_), before);
    }
    // keyring_outage.sh checks afterwards that the locked keyring still holds its own key.
}

TEST_F(CredentialOutage, SavingANewKeyIsRefusedAndLeavesTheFileAsItWas) {
    const std::string before = R"({"domainUrl":"d","key":"","drawerPin":true})";
    write_file(config_path_, before);
    const auto saved =
        save_config(config_path_, Config{"https://orders.example", "typed-key-123", "POS80", nullptr, false, false});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), save_cause());
    EXPECT_EQ(read_file(config_path_), before);

    write_file(config_path_, R"({"domainUrl":"d","key":"old-key"})");
    const auto mapped = save_printer_mappings(config_path_, nullptr);
    ASSERT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error(), save_cause());
    EXPECT_EQ(read_file(config_path_), R"({"domainUrl":"d","key":"old-key"})");
}

}  // namespace
}  // namespace mirevale
