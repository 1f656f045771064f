// The file of undelivered "done" reports an earlier version left: tolerant
// reading, once, on its way into the job journal.
#include "jobs/pending_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/temp_dir.h"
#include "jobs/journal.h"
#include "support/time.h"
#include "config/log.h"
#include "fake_service.h"

namespace mirevale::testing {
namespace {

using jobs::PendingReport;
using jobs::PendingReports;
using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000;

PendingReport entry(const std::string& id, std::int64_t at, const std::string& service = "https://a.example") {
    return PendingReport{service, id, "POS80", "2026-12-14T10:00:00+00:00", at};
}

TEST(PendingReportsTest, PathLiesBesideTheConfigurationFile) {
    EXPECT_EQ(jobs::pending_reports_path("/home/u/.config/mirevale-printer/config.json"),
              "/home/u/.config/mirevale-printer/pending-reports.json");
}

TEST(PendingReportsTest, DamagedFileIsLoggedAndReadAsHoldingNothingUsable) {
    const std::string good =
        R"({"id":"7","printed_at":"2026-12-14T10:00:00+00:00","printer":"POS80","remembered_at":1800000000,"service":"https://a.example"})";
    struct Case {
        std::string text;
        std::string cause;  // of the logged line; "" when nothing is logged
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"", "not valid JSON", 0},
        {"[{\"id\":", "not valid JSON", 0},
        {R"({"reports": []})", "not a list of reports", 0},
        {"[" + good + R"(, 5, {"id": 7, "service": "x"}])", "2 unreadable entries left out", 1},
        {"[" + good + "]", "", 1},
        {"[]", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        clear_logs_for_testing();
        TempDir dir;
        const std::string path = (dir / "pending-reports.json").string();
        write_file(path, c.text);
        const PendingReports reports = PendingReports::load(path, kNow);
        EXPECT_EQ(reports.entries().size(), c.kept);
        const std::vector<std::string> expected =
            c.cause.empty()
                ? std::vector<std::string>{}
                : std::vector<std::string>{"⚠️ Ignoring damaged pending reports file " + path + ": " + c.cause};
        EXPECT_EQ(log_messages(), expected);
    }
}

TEST(PendingReportsTest, MissingFileHoldsNothingAndIsNotLogged) {
    clear_logs_for_testing();
    TempDir dir;
    EXPECT_TRUE(PendingReports::load((dir / "pending-reports.json").string(), kNow).entries().empty());
    EXPECT_TRUE(log_messages().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "pending-reports.json"));
}

TEST(PendingReportsTest, EveryWellFormedEntryYoungerThanTheLimitIsRead) {
    TempDir dir;
    const std::string path = (dir / "pending-reports.json").string();
    const std::int64_t max_age = PendingReports::kMaxAge.count();
    // More than the 300 entries the file was once bounded to: all are owed.
    nlohmann::json list = nlohmann::json::array();
    auto add = [&](const PendingReport& e) {
        list.push_back({{"service", e.service}, {"id", e.id}, {"printer", e.printer},
                        {"printed_at", e.printed_at}, {"remembered_at", e.remembered_at}});
    };
    add(entry("1", kNow - max_age - 1));
    add(entry("2", kNow - max_age));
    for (int i = 0; i < 400; ++i) add(entry("n" + std::to_string(i), kNow, "https://b.example"));
    write_file(path, list.dump());
    const PendingReports loaded = PendingReports::load(path, kNow);
    ASSERT_EQ(loaded.entries().size(), 401u);
    EXPECT_EQ(loaded.entries().front(), entry("2", kNow - max_age));
    EXPECT_EQ(loaded.entries().back(), entry("n399", kNow, "https://b.example"));
}

// The journal stays locked by another copy while the old file is moved in:
// the move stops at that lock, writes nothing and leaves the file; it is not
// waited out entry by entry (another copy's lock given up midway would let
// some entries in one by one). The next start moves them all.
TEST(PendingReportsTest, TheImportStopsAtALockAndLeavesTheFileForTheNextStart) {
    TempDir dir;
    const std::string config = (dir / "config.json").string();
    const std::string old_file = jobs::pending_reports_path(config);
    json reports = json::array();
    for (int i = 0; i < 40; ++i) {
        reports.push_back({{"service", "https://a.example"}, {"id", std::to_string(i)}, {"printer", "POS80"},
                           {"printed_at", "2026-12-14T10:00:00+00:00"},
                           {"remembered_at", mirevale::unix_seconds_now()}});
    }
    write_file(old_file, reports.dump());
    const std::string path = jobs::journal_path(config);
    jobs::JobJournal journal(path, current_process_identity(), process_alive, std::chrono::milliseconds(200));

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The other copy gives its lock up a while after the first wait ran out.
    std::thread gives_up([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    clear_logs_for_testing();
    jobs::import_pending_reports(journal, config);
    gives_up.join();
    sqlite3_close(holder);
    EXPECT_TRUE(std::filesystem::exists(old_file));
    EXPECT_TRUE(journal.owed("https://a.example").value().empty()) << "entries moved in one by one under a lock";
    const std::vector<std::string> lines = log_messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("are moved into it at the next start") != std::string::npos;
    }));

    jobs::import_pending_reports(journal, config);
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_EQ(journal.owed("https://a.example").value().size(), 40u);
}

}  // namespace
}  // namespace mirevale::testing
