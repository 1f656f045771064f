// The file of undelivered "done" reports: tolerant reading, its bounds, and a
// private, atomic write.
#include "jobs/pending_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/temp_dir.h"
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
    EXPECT_EQ(jobs::job_id_text(json(42)), "42");
    EXPECT_EQ(jobs::job_id_text(json("42")), "\"42\"");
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
        PendingReports reports = PendingReports::load(path, kNow);
        EXPECT_EQ(reports.entries().size(), c.kept);
        const std::vector<std::string> expected =
            c.cause.empty()
                ? std::vector<std::string>{}
                : std::vector<std::string>{"⚠️ Ignoring damaged pending reports file " + path + ": " + c.cause};
        EXPECT_EQ(log_messages(), expected);
        // The next change replaces the damaged file with a good one.
        ASSERT_TRUE(reports.remember(entry("9", kNow)).ok());
        EXPECT_EQ(PendingReports::load(path, kNow).entries().size(), c.kept + 1);
    }
}

TEST(PendingReportsTest, MissingFileHoldsNothingAndIsNotLogged) {
    clear_logs_for_testing();
    TempDir dir;
    EXPECT_TRUE(PendingReports::load((dir / "pending-reports.json").string(), kNow).entries().empty());
    EXPECT_TRUE(log_messages().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "pending-reports.json"));
}

TEST(PendingReportsTest, KeyedByServiceAndIdAndBoundedInAgeAndCount) {
    TempDir dir;
    const std::string path = (dir / "pending-reports.json").string();
    PendingReports reports = PendingReports::load(path, kNow);
    const std::int64_t max_age = PendingReports::kMaxAge.count();
    ASSERT_TRUE(reports.remember(entry("1", kNow - max_age - 1)).ok());
    ASSERT_TRUE(reports.remember(entry("2", kNow - max_age)).ok());
    ASSERT_TRUE(reports.remember(entry("2", kNow, "https://b.example")).ok());
    EXPECT_NE(reports.find("https://a.example", "2"), nullptr);
    EXPECT_EQ(reports.find("https://a.example", "\"2\""), nullptr);
    EXPECT_EQ(reports.find("https://c.example", "2"), nullptr);

    // Too old by the next load.
    PendingReports loaded = PendingReports::load(path, kNow);
    EXPECT_EQ(loaded.entries(),
              (std::vector<PendingReport>{entry("2", kNow - max_age), entry("2", kNow, "https://b.example")}));

    // Remembering again replaces; beyond the limit the oldest go first.
    for (std::size_t i = 0; i < PendingReports::kMaxEntries + 5; ++i) {
        ASSERT_TRUE(loaded.remember(entry("n" + std::to_string(i), kNow)).ok());
    }
    ASSERT_TRUE(loaded.remember(entry("n7", kNow)).ok());
    const PendingReports reloaded = PendingReports::load(path, kNow);
    const auto& kept = reloaded.entries();
    ASSERT_EQ(kept.size(), PendingReports::kMaxEntries);
    EXPECT_EQ(kept.front().id, "n5");
    EXPECT_EQ(kept.back().id, "n7");
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const PendingReport& e) { return e.id == "n7"; }), 1);

    ASSERT_TRUE(loaded.forget("https://a.example", "n7").ok());
    EXPECT_EQ(PendingReports::load(path, kNow).find("https://a.example", "n7"), nullptr);
}

TEST(PendingReportsTest, FileIsPrivateAndReplacedWhole) {
    TempDir dir;
    const std::string path = (dir / "pending-reports.json").string();
    write_file(path, "[]");
    ::chmod(path.c_str(), 0644);
    PendingReports reports = PendingReports::load(path, kNow);
    ASSERT_TRUE(reports.remember(entry("1", kNow)).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"pending-reports.json"});
    EXPECT_EQ(read_file(path),
              R"([{"id":"1","printed_at":"2026-12-14T10:00:00+00:00","printer":"POS80","remembered_at":1800000000,)"
              R"("service":"https://a.example"}])");
}

}  // namespace
}  // namespace mirevale::testing
