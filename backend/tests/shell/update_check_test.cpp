/*
 * Runs check_for_updates, download_update and open_folder_with against a loopback HTTP server and
 * pins their JSON replies, error texts, log lines and effect on the downloads folder. The version
 * under test is read from package.json when the program starts, and the served manifest offers the
 * next patch, so a normal check finds an update. The UpdateStore fixture registers one answer per
 * user name or file path, including slow, stalled, cut and endlessly streaming ones. It then sets
 * short timeouts, points downloads at a temporary folder and clears the shared log buffer, so each
 * test sees only its own log lines. Atomic counters and flags written on server threads let tests
 * assert that no request was made, or that the client abandoned a body.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/temp_dir.h"
#include "common/test_server.h"
#include "config/log.h"
#include "shell/update.h"

namespace mirevale::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mirevale::testing::TempDir;
using mirevale::testing::TestServer;

// The version as package.json, its only source, gives it; the store offers the next patch.
std::string package_version() {
    // MIREVALE_PACKAGE_JSON is a path supplied by the build; a missing file or a missing "version"
    // key throws during static initialization, which ends the program before any test runs.
    std::ifstream file(MIREVALE_PACKAGE_JSON);
    return nlohmann::json::parse(file).at("version").get<std::string>();
}

// Must stay defined above kNewer: namespace-scope constants in one file are initialized in order
// of definition, and next_patch reads this one.
const std::string kCurrent = package_version();

std::string next_patch() {
    // Only major, minor and patch are carried over, so a current version of 2.1.0-beta.1 gives
    // 2.1.1 and build metadata is dropped; 2.0.35 gives 2.0.36.
    const auto current = parse_semver(kCurrent);
    // Returns text instead of throwing, so a bad package version turns into a manifest version the
    // checks then reject, with the cause shown in the failure.
    if (!current.ok()) return "invalid current version " + kCurrent;
    const SemVer& v = current.value();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch + 1);
}

const std::string kNewer = next_patch();

// Holds only a windows download and a windows checksum, so the written reply fills macos with
// null. The version appears twice, first at the top level and then inside the download entry.
const std::string kManifest =
    R"({"app":"Mirevale","version":")" + kNewer + R"(","releaseDate":"2026-03-01",)"
    R"("downloads":{"windows":{"filename":"setup.exe","size":"9 MB","sizeBytes":9437184,)"
    R"("url":"https://x/setup.exe","platform":"windows","architecture":"x64","version":")" + kNewer +
    R"(","app":"Mirevale"}},)"
    R"("checksums":{"windows":"sha256:ab"}})";

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    // Keeps what follows the first "] " of each stored line. A line without it would lose only its
    // first character, since npos + 2 wraps to 1.
    for (const auto& line : get_latest_logs()) out.push_back(line.substr(line.find("] ") + 2));
    return out;
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test; an
// empty prefix always matches.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A loopback update store: manifests by user name, update files, and the slow
// and broken answers the tests ask for.
class UpdateStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = server_.server();
        // One or more leading slashes are allowed so that a base URL ending in "/" still reaches
        // this handler. The captured user name selects the answer.
        s.Get(R"(/+([^/]+)/version\.json)", [this](const httplib::Request& req, httplib::Response& res) {
            // Records the raw request path so AddressIsJoinedAsText can see the doubled slash the
            // client sent.
            paths_.push_back(req.path);
            const std::string user = req.matches[1];
            if (user == "missing") {
                res.status = 404;
            } else if (user == "odd") {
                // A status with no standard reason phrase; the expected reply spells it "<unknown
                // status code>: Unknown".
                res.status = 599;
            } else if (user == "slow") {
                // 600 ms is three times the 200 ms check_timeout set below, so the client gives up
                // before any answer arrives.
                std::this_thread::sleep_for(600ms);
                res.set_content(kManifest, "application/json");
            } else if (user == "v") {
                // A leading "v" fails parse_semver, which makes the whole check a rejection rather
                // than a reply.
                res.set_content(manifest_with_version("v" + kNewer), "application/json");
            } else if (user == "same") {
                // Offering exactly the current version must give has_update false.
                res.set_content(manifest_with_version(kCurrent), "application/json");
            } else if (user == "refused-endless") {
                serve_endless_body(res, 404);
            } else if (user == "refused-cut") {
                mirevale::testing::answer_with_cut_body(res, 403);
            } else if (user == "broken") {
                // Seventeen characters of an object that is never closed, so the parse error
                // points at column 17.
                res.set_content(R"({"app":"Mirevale")", "application/json");
            } else {
                res.set_content(kManifest, "application/json");
            }
        });
        s.Get("/files/update.bin", [this](const httplib::Request&, httplib::Response& res) {
            // Every file handler counts its requests, so a test can prove that a refused name
            // never reached the network.
            ++file_requests_;
            res.set_content(std::string(100000, 'N'), "application/octet-stream");
        });
        s.Get("/files/missing.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++file_requests_;
            res.status = 404;
        });
        // Sends part of the body, then stalls past the client's limit.
        s.Get("/files/stall.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++file_requests_;
            // Declares 100000 bytes but sends only 1000 on the first call. The second call sleeps
            // past the 200 ms download_timeout before it aborts, so the client's read limit trips
            // first.
            res.set_content_provider(100000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             const std::string part(1000, 'P');
                                             sink.write(part.data(), part.size());
                                             return true;
                                         }
                                         std::this_thread::sleep_for(600ms);
                                         return false;
                                     });
        });
        // Sends part of the body, then drops the connection.
        s.Get("/files/cut.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++file_requests_;
            res.set_content_provider(100000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // Any call after the first ends the response, so the
                                         // connection closes 1000 bytes into a declared
                                         // 100000-byte body.
                                         if (offset > 0) return false;
                                         const std::string part(1000, 'P');
                                         sink.write(part.data(), part.size());
                                         return true;
                                     });
        });
        s.Get("/files/refused-endless.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++file_requests_;
            serve_endless_body(res, 404);
        });
        s.Get("/files/refused-cut.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++file_requests_;
            mirevale::testing::answer_with_cut_body(res, 403);
        });
        s.Get("/files/tofile.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++file_requests_;
            // Redirects to a file: URL; the expected error says the client refuses to follow it.
            res.set_redirect("file:///etc/passwd");
        });
        s.Get("/files/slowhead.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++file_requests_;
            // Delays the headers themselves, so the failure surfaces while the request is being
            // sent rather than while the body is read.
            std::this_thread::sleep_for(600ms);
            res.set_content("late", "application/octet-stream");
        });
        server_.start();
        // Both limits sit well under the 600 ms sleeps above. Tests that need slow answers to
        // succeed raise them again.
        options_.check_timeout = 200ms;
        options_.download_timeout = 200ms;
        // Points downloads at a temporary folder that starts empty, so folder_entries sees only
        // what the current test wrote.
        options_.downloads_dir = downloads_.path();
        // The log buffer is shared by the whole process; without this, lines from earlier tests
        // would appear in log_messages.
        clear_logs_for_testing();
    }

    // The head at once, then a byte every 20 ms for at most 5 s; notes whether
    // the client hung up before that.
    void serve_endless_body(httplib::Response& res, int status) {
        res.status = status;
        // The declared length of 1 << 30 bytes is never reached. The loop writes one byte every 20
        // ms, about 250 bytes in 5 s, and a failed write means the client closed the connection.
        res.set_content_provider(1 << 30, "text/plain", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < end) {
                if (!sink.write("x", 1)) {
                    client_hung_up_ = true;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            // Set on both exits, hang-up or timeout, so that client_left_the_endless_body can stop
            // waiting.
            endless_done_ = true;
            return false;
        });
    }

    // Whether the client left an endless body before it ended on its own (waits for either, bounded).
    bool client_left_the_endless_body() {
        // Waits at most 500 × 20 ms = 10 s, twice the body's 5 s life. Both flags are then reset
        // so the next case in a loop starts clean.
        for (int i = 0; i < 500 && !endless_done_; ++i) std::this_thread::sleep_for(20ms);
        const bool left = client_hung_up_;
        endless_done_ = false;
        client_hung_up_ = false;
        return left;
    }

    // Replaces only the first quoted kNewer, which is the top-level version; the download entry
    // keeps kNewer. If kNewer were absent, find would return npos and replace would throw
    // std::out_of_range.
    static std::string manifest_with_version(const std::string& version) {
        std::string m = kManifest;
        const std::string quoted = "\"" + kNewer + "\"";
        m.replace(m.find(quoted), quoted.size(), "\"" + version + "\"");
        return m;
    }

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(downloads_.path())) names.push_back(e.path().filename().string());
        // directory_iterator yields entries in no set order, so they are sorted before comparison.
        std::sort(names.begin(), names.end());
        return names;
    }

    TestServer server_;
    TempDir downloads_;
    UpdateOptions options_;
    std::vector<std::string> paths_;
    // These are atomics because handlers run on server threads while the test thread reads them.
    std::atomic<int> file_requests_{0};
    std::atomic<bool> endless_done_{false};
    std::atomic<bool> client_hung_up_{false};
};

TEST_F(UpdateStore, CheckFindsANewerVersion) {
    // A check against this server must resolve with the full reply. nlohmann's default object
    // writes keys in sorted order, which fixes the text of dump().
    auto reply = check_for_updates("mirevale", server_.base_url(), options_);
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The Linux build has no entry of its own in the manifest.
    EXPECT_EQ(reply.value().dump(),
              R"({"current_version":")" + kCurrent + R"(","download_info":null,"has_update":true,"latest_version":")" +
                  kNewer + R"(",)"
              R"("release_date":"2026-03-01","success":true,"update_info":{"app":"Mirevale","checksums":)"
              R"({"macos":null,"windows":"sha256:ab"},"downloads":{"macos":null,"windows":{"app":"Mirevale",)"
              R"("architecture":"x64","filename":"setup.exe","platform":"windows","size":"9 MB",)"
              R"("sizeBytes":9437184,"url":"https://x/setup.exe","version":")" + kNewer +
                  R"("}},"releaseDate":"2026-03-01",)"
                  R"("version":")" + kNewer + R"("}})");
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "Checking for updates from: " + server_.base_url() + "/mirevale/version.json",
                                  "Update check response status: 200 OK",
                                  "Current version: " + kCurrent + ", Latest version: " + kNewer + ", Update available: true",
                              }));
    // The same path also covers the no-update case.
    auto same = check_for_updates("same", server_.base_url(), options_);
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(same.value()["has_update"].get<bool>());
}

TEST_F(UpdateStore, AddressIsJoinedAsText) {
    // The base and path are joined as plain text, so a trailing slash becomes "//" and is not
    // tidied away.
    ASSERT_TRUE(check_for_updates("mirevale", server_.base_url() + "/", options_).ok());
    ASSERT_EQ(paths_.size(), 1u);
    EXPECT_EQ(paths_[0], "//mirevale/version.json");

    clear_logs_for_testing();
    // Calls the default base, whose answer is not examined. The shorter limit bounds how long the
    // call can take, and only the first log line is checked.
    options_.check_timeout = 100ms;
    (void)check_for_updates("mirevale", std::nullopt, options_);
    EXPECT_EQ(log_messages().at(0), "Checking for updates from: " + default_update_base_url() + "/mirevale/version.json");

    // An empty base fails while the request is being built, before anything is sent.
    auto empty = check_for_updates("mirevale", std::string(), options_);
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(starts_with(empty.error(), "Failed to fetch update info: builder error")) << empty.error();
}

TEST_F(UpdateStore, CheckFailures) {
    // An HTTP error status resolves with success false; only transport, parse and version errors
    // reject.
    auto missing = check_for_updates("missing", server_.base_url(), options_);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value().dump(), R"({"error":"HTTP 404 Not Found: Not Found","success":false})");
    // Three lines are logged: the address, the status, and the same error text the reply carries.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "Checking for updates from: " + server_.base_url() + "/missing/version.json",
                                  "Update check response status: 404 Not Found",
                                  "HTTP 404 Not Found: Not Found",
                              }));

    auto odd = check_for_updates("odd", server_.base_url(), options_);
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(odd.value().dump(), R"({"error":"HTTP 599 <unknown status code>: Unknown","success":false})");

    clear_logs_for_testing();
    // The server sleeps past check_timeout, so this rejects, and the rejection text is also
    // logged.
    auto slow = check_for_updates("slow", server_.base_url(), options_);
    ASSERT_FALSE(slow.ok());
    EXPECT_TRUE(starts_with(slow.error(), "Failed to fetch update info: error sending request for url (")) << slow.error();
    EXPECT_EQ(log_messages().back(), slow.error());

    clear_logs_for_testing();
    auto broken = check_for_updates("broken", server_.base_url(), options_);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(),
              "Failed to parse update info: error decoding response body: EOF while parsing an object at line 1 column 17");
    EXPECT_EQ(log_messages().back(), broken.error());

    clear_logs_for_testing();
    // The manifest parses, but its version does not; the check rejects before comparing.
    auto v = check_for_updates("v", server_.base_url(), options_);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "Invalid latest version: unexpected character 'v' while parsing major version number");
    // Not logged, and no comparison line.
    EXPECT_EQ(log_messages().size(), 2u);
}

TEST_F(UpdateStore, RefusalsAreAnsweredFromTheStatusLine) {
    // Limits far beyond the body's life: only the status line may decide.
    options_.check_timeout = 30s;
    options_.download_timeout = 30s;
    struct Case {
        std::string name;
        bool endless;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused-endless", true, "HTTP 404 Not Found: Not Found"},
        {"refused-cut", false, "HTTP 403 Forbidden: Forbidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check and the download must give the identical error reply for the same refusal.
        const std::string expected = R"({"error":")" + c.error + R"(","success":false})";
        clear_logs_for_testing();
        auto check = check_for_updates(c.name, server_.base_url(), options_);
        ASSERT_TRUE(check.ok()) << check.error();
        EXPECT_EQ(check.value().dump(), expected);
        EXPECT_EQ(log_messages().back(), c.error);
        if (c.endless) {
            // The client must hang up on the endless body instead of reading it until the server
            // stops.
            EXPECT_TRUE(client_left_the_endless_body());
        }

        // An existing file is written first so the test can show that a refused download leaves it
        // untouched and creates nothing beside it.
        mirevale::testing::write_file(downloads_ / "update.bin", "old");
        auto download = download_update(server_.base_url() + "/files/" + c.name + ".bin", "update.bin", options_);
        ASSERT_TRUE(download.ok()) << download.error();
        EXPECT_EQ(download.value().dump(), expected);
        if (c.endless) {
            EXPECT_TRUE(client_left_the_endless_body());
        }
        EXPECT_EQ(mirevale::testing::read_file(downloads_ / "update.bin"), "old");
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"update.bin"});
    }
}

TEST_F(UpdateStore, DownloadReplacesAnExistingFile) {
    mirevale::testing::write_file(downloads_ / "update.bin", "old");
    // Downloads onto an existing name to show that the old file is replaced in full.
    auto reply = download_update(server_.base_url() + "/files/update.bin", "update.bin", options_);
    ASSERT_TRUE(reply.ok()) << reply.error();
    const std::string path = (downloads_.path() / "update.bin").string();
    EXPECT_EQ(reply.value().dump(),
              nlohmann::json({{"file_path", path}, {"filename", "update.bin"}, {"success", true}}).dump());
    // All 100000 bytes replace the three-byte old file, and no other entry is left in the folder.
    EXPECT_EQ(mirevale::testing::read_file(downloads_ / "update.bin"), std::string(100000, 'N'));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"update.bin"});
    // The second log line quotes the saved path.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "Downloading update from: " + server_.base_url() + "/files/update.bin",
                                  "Update downloaded to: \"" + path + "\"",
                              }));
}

TEST_F(UpdateStore, FailedDownloadsLeaveTheOldFileIntact) {
    struct Case {
        std::string url_path;
        // Only missing.bin resolves, with an HTTP 404 reply; the others reject with a text
        // starting with their prefix.
        std::string prefix;  // of the rejection; empty: resolved with an HTTP error
    };
    const std::vector<Case> cases = {
        {"/files/missing.bin", ""},
        {"/files/stall.bin", "Failed to read response bytes: request or response body error"},
        {"/files/cut.bin", "Failed to read response bytes: request or response body error"},
        {"/files/slowhead.bin", "Failed to download update: error sending request"},
        {"/files/tofile.bin", "Failed to download update: error following redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url_path);
        mirevale::testing::write_file(downloads_ / "update.bin", "old");
        auto reply = download_update(server_.base_url() + c.url_path, "update.bin", options_);
        if (c.prefix.empty()) {
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(reply.value().dump(), R"({"error":"HTTP 404 Not Found: Not Found","success":false})");
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_TRUE(starts_with(reply.error(), c.prefix)) << reply.error();
        }
        // In every case, success or failure, the old file keeps its content and no partial or
        // extra file remains.
        EXPECT_EQ(mirevale::testing::read_file(downloads_ / "update.bin"), "old");
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"update.bin"});
    }
    // Only the first line is logged: failures go to the caller alone.
    for (const auto& line : log_messages()) EXPECT_TRUE(starts_with(line, "Downloading update from: ")) << line;
}

TEST_F(UpdateStore, UnsafeFileNamesAreRefusedBeforeAnyRequest) {
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "../evil.bin", "sub/evil.bin", "..\\evil.bin", "C:\\evil.bin",
                                   "\\\\host\\share\\evil.bin", std::string("evil\0.bin", 9)}) {
        auto reply = download_update(server_.base_url() + "/files/update.bin", name, options_);
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_NE(reply.error().find("is not a plain file name"), std::string::npos) << reply.error();
    }
    // Zero file requests, an empty folder and an empty log together show that names are checked
    // before the download logs or connects.
    EXPECT_EQ(file_requests_.load(), 0);
    EXPECT_TRUE(folder_entries().empty());
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(UpdateStore, AColonIsAnOrdinaryCharacterOutsideWindows) {
    const std::string name = "C:update 10:30.bin";
    auto reply = download_update(server_.base_url() + "/files/update.bin", name, options_);
    // Under Windows rules the colon makes the name unplain, so the call is refused without a
    // request.
    if (platform_file_name_rules() == FileNameRules::Windows) {
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(file_requests_.load(), 0);
        return;
    }
    ASSERT_TRUE(reply.ok()) << reply.error();
    // Elsewhere the name is used exactly as given, colons and spaces included.
    EXPECT_EQ(reply.value()["file_path"], (downloads_.path() / name).string());
    EXPECT_EQ(mirevale::testing::read_file(downloads_ / name), std::string(100000, 'N'));
    EXPECT_EQ(folder_entries(), std::vector<std::string>{name});
}

TEST_F(UpdateStore, MissingDownloadsFolderFailsTheSave) {
    // The folder under downloads_ does not exist and is not created; the save fails and the parent
    // stays empty.
    options_.downloads_dir = downloads_.path() / "absent";
    auto reply = download_update(server_.base_url() + "/files/update.bin", "update.bin", options_);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to save update file: No such file or directory (os error 2)");
    EXPECT_TRUE(folder_entries().empty());
}

TEST(OpenDownloadsFolder, StartsTheOpenerWithTheFolder) {
    // MIREVALE_ECHO_ARGV is an opener program supplied by the build. The path mixes a space and a
    // non-ASCII letter to show it is passed as one argument.
    auto opened = open_folder_with(fs::path("/tmp/a folder/ä"), MIREVALE_ECHO_ARGV);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.value().dump(), R"({"message":"Downloads folder opened","success":true})");
    // The opener's exit status is not examined.
    EXPECT_TRUE(open_folder_with(fs::path("/tmp"), "false").ok());

    // With no downloads folder the call fails before any opener is started.
    auto none = open_folder_with(std::nullopt, MIREVALE_ECHO_ARGV);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Could not find downloads directory");

    // An opener that cannot be started rejects, with the start error after the given prefix.
    auto missing = open_folder_with(fs::path("/tmp"), "/nonexistent/opener");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(starts_with(missing.error(), "Failed to open downloads folder: ")) << missing.error();
}

}  // namespace
}  // namespace mirevale::shell
