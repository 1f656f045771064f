// The job journal on its own: its states and what survives a restart, the
// claim across journal objects and processes, owners that are gone, a disk
// that refuses writes, and its bounds.
#include "jobs/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <map>
#include <thread>

#include "common/temp_dir.h"
#include "config/log.h"
#include "fake_service.h"
#include "support/time.h"

namespace mirevale::testing {
namespace {

using jobs::ClaimOutcome;
using jobs::JobJournal;
using jobs::JournalEntry;
using jobs::JournalState;
using Kind = ClaimOutcome::Kind;
using namespace std::chrono_literals;

constexpr const char* kService = "https://venue.example";
constexpr std::chrono::seconds kStale{120};

const ProcessIdentity kMe{1001, "me"};
const ProcessIdentity kOtherLive{1002, "other-live"};
const ProcessIdentity kOtherGone{1003, "other-gone"};

bool fake_alive(const ProcessIdentity& who) { return who == kMe || who == kOtherLive; }

std::int64_t now() { return mirevale::unix_seconds_now(); }

bool contains_substring(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

ClaimOutcome claim(JobJournal& journal, const std::string& id) {
    return journal.claim(kService, id, "POS80", kStale, now(), now());
}

TEST(JobJournalTest, StatesAreCommittedAndSurviveARestart) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    std::string claim_token;
    {
        JobJournal journal(path, kMe, fake_alive);
        ClaimOutcome first = claim(journal, "42");
        ASSERT_EQ(first.kind, Kind::claimed);
        claim_token = first.entry.claim;
        EXPECT_TRUE(journal.submitted(first.entry, "POS80-7"));
        // A transition by a claim that is not the entry's does nothing.
        JournalEntry stranger = first.entry;
        stranger.claim = "someone else";
        EXPECT_FALSE(journal.printed(stranger, "2026-12-14T10:00:00+00:00"));
        EXPECT_TRUE(journal.durable());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The program starts again: a new journal object on the same file.
    const ProcessIdentity again{2001, "me again"};
    JobJournal restarted(path, again, [&](const ProcessIdentity& who) { return who == again; });
    std::optional<JournalEntry> entry = restarted.find(kService, "42");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, JournalState::submitted);
    EXPECT_EQ(entry->request_id, "POS80-7");
    EXPECT_EQ(entry->claim, claim_token);
    EXPECT_EQ(entry->owner, kMe);
    // Its owner is gone: unsettled until the spooler has been asked.
    EXPECT_EQ(claim(restarted, "42").kind, Kind::unsettled);
    EXPECT_EQ(restarted.to_settle(kService, kStale, now()).size(), 1u);

    ASSERT_TRUE(restarted.printed(*entry, "2026-12-14T10:00:00+00:00"));
    EXPECT_EQ(claim(restarted, "42").kind, Kind::printed);
    ASSERT_EQ(restarted.owed(kService).size(), 1u);
    EXPECT_TRUE(restarted.reported(kService, "42"));
    EXPECT_TRUE(restarted.owed(kService).empty());
    // Another service's job 42 is another order.
    EXPECT_EQ(restarted.claim("https://other.example", "42", "POS80", kStale, now(), now()).kind, Kind::claimed);
}

TEST(JobJournalTest, WhatAClaimFindsFollowsTheEntryAndItsOwner) {
    struct Case {
        std::string name;
        std::optional<JournalState> state;  // none: no entry
        ProcessIdentity owner;
        std::int64_t age = 0;           // seconds since the claim and the last change
        bool running = false;           // a step of this process still runs
        std::int64_t pulled_after = 0;  // seconds after the last change that the pull began
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"new job", std::nullopt, kMe, 0, false, 0, Kind::claimed},
        {"printed, report owed", JournalState::printed, kOtherGone, 0, false, 0, Kind::printed},
        {"reported, list pulled before", JournalState::reported, kMe, 30, false, 0, Kind::printed},
        {"reported, handed out again later", JournalState::reported, kMe, 30, false, 10, Kind::claimed},
        {"failed for certain", JournalState::failed, kOtherLive, 0, false, 0, Kind::claimed},
        {"withdrawn", JournalState::withdrawn, kMe, 0, false, 0, Kind::claimed},
        {"claimed by a live copy", JournalState::claimed, kOtherLive, 0, false, 0, Kind::in_progress},
        {"submitted by a live copy", JournalState::submitted, kOtherLive, 0, false, 0, Kind::in_progress},
        {"claimed by a copy that is gone", JournalState::claimed, kOtherGone, 0, false, 0, Kind::unsettled},
        {"claimed long ago by a live copy", JournalState::claimed, kOtherLive, 121, false, 0, Kind::unsettled},
        {"ours, step still running", JournalState::submitted, kMe, 0, true, 0, Kind::in_progress},
        {"ours, step over, outcome unknown", JournalState::submitted, kMe, 0, false, 0, Kind::unsettled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir / "job-journal.db").string();
        JobJournal journal(path, kMe, fake_alive);
        std::string token;
        if (c.state) {
            JobJournal owner(path, c.owner, fake_alive);
            ClaimOutcome made = claim(owner, "7");
            ASSERT_EQ(made.kind, Kind::claimed);
            token = made.entry.claim;
            if (*c.state != JournalState::claimed) {
                if (*c.state == JournalState::reported) {
                    ASSERT_TRUE(owner.printed(made.entry, "t"));
                    ASSERT_TRUE(owner.reported(kService, "7"));
                } else {
                    ASSERT_TRUE(owner.submitted(made.entry, "POS80-1"));
                    if (*c.state == JournalState::printed) {
                        ASSERT_TRUE(owner.printed(made.entry, "t"));
                    }
                    if (*c.state == JournalState::failed) {
                        ASSERT_TRUE(owner.failed(made.entry));
                    }
                    if (*c.state == JournalState::withdrawn) {
                        ASSERT_TRUE(owner.withdrawn(made.entry));
                    }
                }
            }
            if (c.age > 0) owner.age_for_testing(kService, "7", c.age);
        }
        if (c.running) journal.step_started(token);
        const std::int64_t changed = now() - c.age;
        const ClaimOutcome got = journal.claim(kService, "7", "POS80", kStale, now(), changed + c.pulled_after);
        EXPECT_EQ(got.kind, c.expected);
        if (c.expected == Kind::claimed) {
            EXPECT_EQ(got.entry.owner, kMe);
        }
    }
}

TEST(JobJournalTest, TwoJournalObjectsOnOneFileNeverClaimOneJobTwice) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    JobJournal a(path, kMe, fake_alive);
    JobJournal b(path, kOtherLive, fake_alive);
    std::map<std::string, int> claimed;
    std::mutex mutex;
    auto run = [&](JobJournal& journal) {
        for (int i = 0; i < 100; ++i) {
            if (claim(journal, std::to_string(i)).kind == Kind::claimed) {
                std::lock_guard lock(mutex);
                ++claimed[std::to_string(i)];
            }
        }
    };
    std::thread ta(run, std::ref(a));
    std::thread tb(run, std::ref(b));
    ta.join();
    tb.join();
    EXPECT_EQ(claimed.size(), 100u);
    for (const auto& [id, n] : claimed) EXPECT_EQ(n, 1) << id;
}

TEST(JobJournalTest, ProcessesSharingTheFileClaimEachJobOnce) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    { JobJournal created(path); }
    constexpr int kCopies = 4;
    constexpr int kJobs = 60;
    std::vector<pid_t> children;
    for (int c = 0; c < kCopies; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each copy writes the ids it claimed to a file of its own.
            JobJournal journal(path);
            std::string mine;
            for (int i = 0; i < kJobs; ++i) {
                if (claim(journal, std::to_string(i)).kind == Kind::claimed) mine += std::to_string(i) + "\n";
            }
            write_file(dir / ("claims-" + std::to_string(c)), mine);
            ::_exit(journal.durable() ? 0 : 3);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::string, int> claimed;
    for (int c = 0; c < kCopies; ++c) {
        std::istringstream lines(read_file(dir / ("claims-" + std::to_string(c))));
        for (std::string id; std::getline(lines, id);) ++claimed[id];
    }
    EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kJobs));
    for (const auto& [id, n] : claimed) EXPECT_EQ(n, 1) << id;
}

TEST(JobJournalTest, AJournalThatCannotBeOpenedKeepsThisRunsJobsInMemory) {
    clear_logs_for_testing();
    TempDir dir;
    // A folder where the file should be: SQLite cannot open it.
    std::filesystem::create_directories(dir / "job-journal.db");
    const std::string path = (dir / "job-journal.db").string();
    JobJournal journal(path, kMe, fake_alive);
    EXPECT_FALSE(journal.durable());
    ClaimOutcome first = claim(journal, "5");
    ASSERT_EQ(first.kind, Kind::claimed);
    EXPECT_EQ(claim(journal, "5").kind, Kind::unsettled);  // no step of ours runs it
    ASSERT_TRUE(journal.printed(first.entry, "t"));
    EXPECT_EQ(claim(journal, "5").kind, Kind::printed);
    EXPECT_EQ(journal.owed(kService).size(), 1u);
    const auto logged = log_messages();
    ASSERT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& l) { return l.starts_with("⚠️ The job journal "); }),
              1);
    EXPECT_TRUE(contains_substring(logged, "printing goes on and this run remembers its jobs in memory"));
}

TEST(JobJournalTest, ADiskThatRefusesWritesInMidRunNeverLetsAPrintedJobBeClaimedAgain) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    // In a child of its own: the file size limit is process-wide.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JobJournal journal(path, kMe, fake_alive);
        ClaimOutcome before = claim(journal, "1");
        if (before.kind != Kind::claimed || !journal.printed(before.entry, "t")) ::_exit(10);
        // From here on every write to a file fails, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none {0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        ClaimOutcome during = claim(journal, "2");
        if (during.kind != Kind::claimed) ::_exit(11);
        if (journal.durable()) ::_exit(12);
        if (!journal.printed(during.entry, "t")) ::_exit(13);
        if (claim(journal, "1").kind != Kind::printed) ::_exit(14);
        if (claim(journal, "2").kind != Kind::printed) ::_exit(15);
        if (journal.owed(kService).size() != 2) ::_exit(16);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What reached the disk before it refused is still there.
    JobJournal after(path, kOtherLive, fake_alive);
    EXPECT_EQ(claim(after, "1").kind, Kind::printed);
}

TEST(JobJournalTest, EntriesLeaveByAgeAndBeyondTheCapOnlySettledOnesLeaveOldestFirst) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    { JobJournal created(path); }
    // Filled directly: one transaction instead of a commit per entry.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO jobs VALUES (?1, ?2, ?3, 'c', 1, 's', ?4, 'POS80', '', 't', ?4)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    const std::int64_t t0 = now() - 3600;
    auto add = [&](const std::string& id, const char* state, std::int64_t at) {
        sqlite3_bind_text(insert, 1, kService, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, state, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, at);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    };
    add("too-old-but-owed", "printed", now() - JobJournal::kMaxAge.count() - 1);
    // Owed reports older than every acknowledged entry: they never leave by count.
    for (int i = 0; i < 10; ++i) add("owed-" + std::to_string(i), "printed", t0 - 100);
    for (std::size_t i = 0; i < JobJournal::kMaxEntries; ++i) add("r" + std::to_string(i), "reported", t0 + static_cast<std::int64_t>(i % 1000));
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    JobJournal journal(path, kMe, fake_alive);
    journal.prune(now());
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), SUM(state = 'printed'), MIN(CASE WHEN state = 'reported' THEN updated_at END) FROM jobs", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), static_cast<std::int64_t>(JobJournal::kMaxEntries));
    EXPECT_EQ(sqlite3_column_int64(count, 1), 10);
    // The ten that left were among the oldest acknowledged ones.
    EXPECT_EQ(sqlite3_column_int64(count, 2), t0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    EXPECT_FALSE(journal.find(kService, "too-old-but-owed"));
    EXPECT_EQ(journal.owed(kService).size(), 10u);
}

}  // namespace
}  // namespace mirevale::testing
