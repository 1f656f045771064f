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
#include <filesystem>
#include <functional>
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

std::size_t count_substring(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Changes an entry's state behind the journal's back, as another version
// would have written it.
void set_state_directly(const std::string& path, const std::string& id, const std::string& state) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE jobs SET state = '" + state + "' WHERE job_id = '" + id + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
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
        EXPECT_EQ(journal.printed(stranger, "2026-12-14T10:00:00+00:00").result, jobs::Transition::Result::not_ours);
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
    EXPECT_EQ(restarted.to_settle(kStale, now()).value().size(), 1u);

    ASSERT_TRUE(restarted.printed(*entry, "2026-12-14T10:00:00+00:00"));
    EXPECT_EQ(claim(restarted, "42").kind, Kind::printed);
    ASSERT_EQ(restarted.owed(kService).value().size(), 1u);
    EXPECT_TRUE(restarted.reported(kService, "42"));
    EXPECT_TRUE(restarted.owed(kService).value().empty());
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
        bool pulled_after_report = false;  // the pull began after the last report was taken
        Kind expected;
    };
    const std::vector<Case> cases = {
        {"new job", std::nullopt, kMe, 0, false, false, Kind::claimed},
        {"printed, report owed", JournalState::printed, kOtherGone, 0, false, false, Kind::printed},
        {"reported, list pulled before", JournalState::reported, kMe, 30, false, false, Kind::printed},
        {"reported, handed out again later", JournalState::reported, kMe, 30, false, true, Kind::claimed},
        // The clock does not take part: a report taken a minute "in the
        // future" (the clock was set back since) still counts as taken.
        {"reported, clock set back since", JournalState::reported, kMe, -60, false, true, Kind::claimed},
        {"in a state this version does not know", JournalState::unknown, kOtherGone, 0, false, true,
         Kind::unreadable},
        {"failed for certain", JournalState::failed, kOtherLive, 0, false, false, Kind::claimed},
        {"withdrawn", JournalState::withdrawn, kMe, 0, false, false, Kind::claimed},
        {"claimed by a live copy", JournalState::claimed, kOtherLive, 0, false, false, Kind::in_progress},
        {"submitted by a live copy", JournalState::submitted, kOtherLive, 0, false, false, Kind::in_progress},
        {"claimed by a copy that is gone", JournalState::claimed, kOtherGone, 0, false, false, Kind::unsettled},
        {"claimed long ago by a live copy", JournalState::claimed, kOtherLive, 121, false, false, Kind::unsettled},
        {"ours, step still running", JournalState::submitted, kMe, 0, true, false, Kind::in_progress},
        {"ours, step over, outcome unknown", JournalState::submitted, kMe, 0, false, false, Kind::unsettled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir / "job-journal.db").string();
        JobJournal journal(path, kMe, fake_alive);
        const std::optional<std::int64_t> mark_before = journal.pull_mark();
        std::string token;
        if (c.state) {
            JobJournal owner(path, c.owner, fake_alive);
            ClaimOutcome made = claim(owner, "7");
            ASSERT_EQ(made.kind, Kind::claimed);
            token = made.entry.claim;
            if (*c.state == JournalState::unknown) {
                set_state_directly(path, "7", "archived");
            } else if (*c.state != JournalState::claimed) {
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
            if (c.age != 0) owner.age_for_testing(kService, "7", c.age);
        }
        if (c.running) journal.step_started(token);
        const std::optional<std::int64_t> mark = c.pulled_after_report ? journal.pull_mark() : mark_before;
        const ClaimOutcome got = journal.claim(kService, "7", "POS80", kStale, now(), mark);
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
    // In a folder that is not there: the file cannot be created.
    const std::string path = (dir / "missing" / "job-journal.db").string();
    JobJournal journal(path, kMe, fake_alive);
    EXPECT_FALSE(journal.durable());
    ClaimOutcome first = claim(journal, "5");
    ASSERT_EQ(first.kind, Kind::claimed);
    EXPECT_EQ(claim(journal, "5").kind, Kind::unsettled);  // no step of ours runs it
    ASSERT_TRUE(journal.printed(first.entry, "t"));
    EXPECT_EQ(claim(journal, "5").kind, Kind::printed);
    EXPECT_EQ(journal.owed(kService).value().size(), 1u);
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
        if (journal.owed(kService).value().size() != 2) ::_exit(16);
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

// Rows written straight into the file, as they would be after many runs: one
// transaction instead of a commit per entry.
class Seeder {
public:
    explicit Seeder(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_prepare_v2(db_,
                                     "INSERT INTO jobs (service, job_id, state, claim, owner_pid, owner_start, "
                                     "claimed_at, printer, request_id, printed_at, updated_at, pass_at) VALUES "
                                     "(?1, ?2, ?3, 'c-' || ?2, 1, 's', ?4, 'POS80', '', 't', ?4, ?5)",
                                     -1, &insert_, nullptr),
                  SQLITE_OK);
    }
    void add(const std::string& id, const char* state, std::int64_t at, std::int64_t pass = 0) {
        sqlite3_bind_text(insert_, 1, kService, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert_, 3, state, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_, 4, at);
        sqlite3_bind_int64(insert_, 5, pass);
        EXPECT_EQ(sqlite3_step(insert_), SQLITE_DONE);
        sqlite3_reset(insert_);
    }
    void passes(std::int64_t n) {
        const std::string sql = "UPDATE counters SET value = " + std::to_string(n) + " WHERE name = 'passes'";
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~Seeder() {
        sqlite3_finalize(insert_);
        EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db_);
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

std::vector<std::string> ids_left(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT job_id FROM jobs ORDER BY job_id", -1, &s,
                                 nullptr),
              SQLITE_OK);
    std::vector<std::string> ids;
    while (sqlite3_step(s) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return ids;
}

TEST(JobJournalTest, OnlySettledEntriesLeaveByAgeAndAClockSetWrongCannotCutTheirTimeShort) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    { JobJournal created(path); }
    const std::int64_t day = 24 * 3600;
    const std::int64_t old = now() - 20 * day;
    {
        Seeder seed(path);
        seed.passes(100);
        // Twenty days old by the clock and by the housekeeping passes since.
        seed.add("aged-reported", "reported", old, 50);
        seed.add("aged-withdrawn", "withdrawn", old, 50);
        seed.add("aged-failed", "failed", old, 50);
        // Never by age: owed a report, not settled, or unreadable.
        seed.add("aged-printed", "printed", old, 50);
        seed.add("aged-claimed", "claimed", old, 50);
        seed.add("aged-submitted", "submitted", old, 50);
        seed.add("aged-unknown", "archived", old, 50);
        // Twenty days old by a clock that was set wrong, but written only a
        // few passes ago: it stays.
        seed.add("clock-was-behind", "reported", old, 90);
        // Recent.
        seed.add("recent-reported", "reported", now() - day, 99);
    }
    JobJournal journal(path, kMe, fake_alive);
    journal.prune(now());
    EXPECT_EQ(ids_left(path), (std::vector<std::string>{"aged-claimed", "aged-printed", "aged-submitted",
                                                          "aged-unknown", "clock-was-behind", "recent-reported"}));
    // The prune of a running program counts its passes: the entry written
    // while the clock was wrong leaves once enough of them went by.
    for (int i = 0; i < JobJournal::kMinPrunePasses; ++i) journal.prune(now(), true);
    EXPECT_EQ(ids_left(path), (std::vector<std::string>{"aged-claimed", "aged-printed", "aged-submitted",
                                                          "aged-unknown", "recent-reported"}));
}

TEST(JobJournalTest, BeyondTheCapOnlySettledOnesLeaveOldestFirst) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    { JobJournal created(path); }
    const std::int64_t t0 = now() - 3600;
    {
        Seeder seed(path);
        // Owed reports older than every acknowledged entry: they never leave by count.
        for (int i = 0; i < 10; ++i) seed.add("owed-" + std::to_string(i), "printed", t0 - 100);
        for (std::size_t i = 0; i < JobJournal::kMaxEntries; ++i) {
            seed.add("r" + std::to_string(i), "reported", t0 + static_cast<std::int64_t>(i));
        }
    }
    JobJournal journal(path, kMe, fake_alive);
    journal.prune(now());
    // The ten oldest acknowledged ones left, nothing else.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT COUNT(*), SUM(state = 'printed'), MIN(CASE WHEN state = 'reported' THEN "
                                 "updated_at END), MAX(updated_at) FROM jobs",
                                 -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count, 0), static_cast<std::int64_t>(JobJournal::kMaxEntries));
    EXPECT_EQ(sqlite3_column_int64(count, 1), 10);
    EXPECT_EQ(sqlite3_column_int64(count, 2), t0 + 10);
    EXPECT_EQ(sqlite3_column_int64(count, 3), t0 + static_cast<std::int64_t>(JobJournal::kMaxEntries) - 1);
    sqlite3_finalize(count);
    sqlite3_close(db);
    EXPECT_EQ(journal.owed(kService).value().size(), 10u);
    for (const char* gone : {"r0", "r9"}) EXPECT_FALSE(journal.find(kService, gone)) << gone;
    for (const char* kept : {"r10", "r99999"}) EXPECT_TRUE(journal.find(kService, kept)) << kept;
}

TEST(JobJournalTest, TransitionsNeverMoveAnEntryBack) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    JobJournal journal(path, kMe, fake_alive);
    ClaimOutcome made = claim(journal, "9");
    ASSERT_EQ(made.kind, Kind::claimed);
    ASSERT_TRUE(journal.submitted(made.entry, "POS80-3"));
    ASSERT_TRUE(journal.printed(made.entry, "t"));
    // A late step of the same claim: a printed job is never withdrawn or failed.
    using Result = jobs::Transition::Result;
    EXPECT_EQ(journal.withdrawn(made.entry).result, Result::refused);
    EXPECT_EQ(journal.failed(made.entry).result, Result::refused);
    ASSERT_TRUE(journal.reported(kService, "9"));
    // A thawed copy that still thinks it holds the job held.
    EXPECT_EQ(journal.submitted(made.entry, "POS80-3").result, Result::refused);
    EXPECT_EQ(journal.printed(made.entry, "t2").result, Result::refused);
    EXPECT_EQ(journal.reported(kService, "9").result, Result::refused);
    EXPECT_EQ(journal.find(kService, "9")->state, JournalState::reported);
    // A withdrawn entry does not come back as printed either.
    ClaimOutcome other = claim(journal, "10");
    ASSERT_TRUE(journal.withdrawn(other.entry));
    EXPECT_FALSE(journal.printed(other.entry, "t"));
    EXPECT_EQ(journal.find(kService, "10")->state, JournalState::withdrawn);
}

TEST(JobJournalTest, KeysAreCanonical) {
    using jobs::canonical_service;
    using jobs::job_id_text;
    const std::vector<std::pair<std::string, std::string>> services = {
        {"http://127.0.0.1:8080/", "http://localhost:8080"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://[::1]:8080", "http://localhost:8080"},
        {"HTTPS://Venue.Example:443/", "https://venue.example"},
        {"http://venue.example:80/base//", "http://venue.example/base"},
        {"https://venue.example:8443/Base", "https://venue.example:8443/Base"},
    };
    for (const auto& [given, key] : services) EXPECT_EQ(canonical_service(given), key) << given;
    EXPECT_NE(canonical_service("http://venue.example"), canonical_service("https://venue.example"));
    // A number and its text reach one report; other values their own.
    EXPECT_EQ(job_id_text(nlohmann::json(1)), "1");
    EXPECT_EQ(job_id_text(nlohmann::json("1")), "1");
    EXPECT_EQ(job_id_text(nlohmann::json("a b")), "a%20b");
    EXPECT_NE(job_id_text(nlohmann::json(1.5)), job_id_text(nlohmann::json("1.5")));
    // One job to the journal, whichever form the service used.
    TempDir dir;
    JobJournal journal((dir / "job-journal.db").string(), kMe, fake_alive);
    ClaimOutcome first = journal.claim("http://127.0.0.1:8080/", job_id_text(nlohmann::json(1)), "POS80", kStale,
                                       now(), now());
    ASSERT_EQ(first.kind, Kind::claimed);
    ASSERT_TRUE(journal.printed(first.entry, "t"));
    EXPECT_EQ(journal.claim("http://localhost:8080", job_id_text(nlohmann::json("1")), "POS80", kStale, now(), now())
                  .kind,
              Kind::printed);
    EXPECT_EQ(journal.owed("http://LOCALHOST:8080/").value().size(), 1u);
}

TEST(JobJournalTest, AFirstVersionJournalIsMigratedWithItsKeys) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE jobs (service TEXT NOT NULL, job_id TEXT NOT NULL, state TEXT NOT NULL, "
                               "claim TEXT NOT NULL, owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL, claimed_at "
                               "INTEGER NOT NULL, printer TEXT NOT NULL, request_id TEXT NOT NULL, printed_at TEXT NOT "
                               "NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (service, job_id));"
                               "INSERT INTO jobs VALUES ('http://127.0.0.1:9/', '\"a b\"', 'printed', 'c1', 1, 's', 1, "
                               "'POS80', '', 't', 1);"
                               "INSERT INTO jobs VALUES ('http://127.0.0.1:9', '7', 'reported', 'c2', 1, 's', 1, "
                               "'POS80', '', 't', 1);"
                               "INSERT INTO jobs VALUES ('http://127.0.0.1:9', '\"7\"', 'printed', 'c3', 1, 's', 1, "
                               "'POS80', '', 't', 1);"
                               "INSERT INTO jobs VALUES ('http://127.0.0.1:9', '8', 'submitted', 'c4', 1, 's', 1, "
                               "'POS80', 'POS80-4', '', 1);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    JobJournal journal(path, kMe, fake_alive);
    EXPECT_TRUE(journal.durable());
    std::optional<JournalEntry> text = journal.find("http://localhost:9", "a%20b");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->state, JournalState::printed);
    // Job 7 and "7" were one order: the entry that holds it back stays.
    std::optional<JournalEntry> seven = journal.find("http://localhost:9", "7");
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->claim, "c3");
    // That version recorded no release of its own: "submitted" may have been
    // released or not, and only the spooler can tell.
    std::optional<JournalEntry> eight = journal.find("http://localhost:9", "8");
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->state, JournalState::release_unconfirmed);
    EXPECT_EQ(eight->request_id, "POS80-4");
    EXPECT_EQ(journal.owed("http://localhost:9").value().size(), 2u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), JobJournal::kSchemaVersion);
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN SELECT * FROM jobs WHERE claim = 'x'", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))).find("jobs_by_claim"),
              std::string::npos);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// A version-1 journal gains the mark of an entry whose outcome can never be
// known; once told, the mark lasts across journal objects (restarts), never
// frees the job, and never lets the entry leave by age.
TEST(JobJournalTest, AVersionOneJournalIsMigratedAndWhatCanNeverBeKnownIsToldOnceForGood) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE jobs (service TEXT NOT NULL, job_id TEXT NOT NULL, state TEXT NOT NULL, "
                               "claim TEXT NOT NULL, owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL, claimed_at "
                               "INTEGER NOT NULL, printer TEXT NOT NULL, request_id TEXT NOT NULL, printed_at TEXT NOT "
                               "NULL, updated_at INTEGER NOT NULL, reported_seq INTEGER NOT NULL DEFAULT 0, pass_at "
                               "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (service, job_id));"
                               "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                               "INSERT INTO counters VALUES ('reports', 0), ('passes', 0);"
                               "INSERT INTO jobs VALUES ('https://venue.example', '42', 'claimed', 'c42', 1003, "
                               "'other-gone', 1, 'POS80', '', '', 1, 0, 0);"
                               "PRAGMA user_version = 1;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    JournalEntry open;
    {
        JobJournal journal(path, kMe, fake_alive);
        ASSERT_TRUE(journal.durable());
        const std::optional<JournalEntry> found = journal.find(kService, "42");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->unknowable, 0);
        open = *found;
        EXPECT_TRUE(journal.first_time_told(open, jobs::kToldInLog));
        EXPECT_FALSE(journal.first_time_told(open, jobs::kToldInLog));
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(s, 0), JobJournal::kSchemaVersion);
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    // The next start: told in the log already, not on the page yet.
    JobJournal again(path, kMe, fake_alive);
    EXPECT_FALSE(again.first_time_told(open, jobs::kToldInLog));
    EXPECT_TRUE(again.first_time_told(open, jobs::kToldOnPage));
    EXPECT_FALSE(JobJournal(path, kMe, fake_alive).first_time_told(open, jobs::kToldOnPage));
    const std::optional<JournalEntry> marked = again.find(kService, "42");
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->state, JournalState::claimed);
    EXPECT_EQ(marked->unknowable, jobs::kToldInLog | jobs::kToldOnPage);
    EXPECT_EQ(again.look_up(kService, "42", kStale, now(), now()).kind, Kind::unsettled);
    // Old by the clock and by housekeeping passes: it stays.
    again.age_for_testing(kService, "42", 400 * 24 * 3600);
    for (std::int64_t pass = 0; pass < JobJournal::kMinPrunePasses + 1; ++pass) again.prune(now(), true);
    EXPECT_TRUE(again.find(kService, "42"));
    // A claim of another print of the job is told afresh.
    JournalEntry other = open;
    other.claim = "c43";
    EXPECT_TRUE(again.first_time_told(other, jobs::kToldInLog));
}

// A file that is no journal of this program is set aside beside itself with
// its companions, a fresh journal starts, and the log says what that means.
TEST(JobJournalTest, ADamagedJournalIsSetAsideAndAFreshOneStarts) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> damage;
        std::string cause;  // in the log line
    };
    const std::string garbage(4096, 'G');
    const std::vector<Case> cases = {
        {"garbage", [&](const std::filesystem::path& p) { write_file(p, garbage); }, "file is not a database"},
        {"another schema",
         [](const std::filesystem::path& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE jobs (id INTEGER PRIMARY KEY, title TEXT)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "another program's or another schema's database"},
        {"truncated",
         [&](const std::filesystem::path& p) {
             { JobJournal full(p.string(), kOtherGone, fake_alive); }
             {
                 Seeder seed(p.string());
                 for (int i = 0; i < 400; ++i) seed.add(std::to_string(i) + std::string(200, 'x'), "printed", now());
             }
             std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
         },
         "malformed"},
        {"not a file", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "x"); },
         "it is not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_logs_for_testing();
        TempDir dir;
        const std::filesystem::path path = dir / "job-journal.db";
        c.damage(path);
        write_file(dir / "job-journal.db-journal", "");
        JobJournal journal(path.string(), kMe, fake_alive);
        EXPECT_TRUE(journal.durable());
        ClaimOutcome fresh = claim(journal, "1");
        EXPECT_EQ(fresh.kind, Kind::claimed);
        std::vector<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("job-journal.db.damaged-")) aside.push_back(name);
        }
        ASSERT_EQ(aside.size(), 2u);  // the file and its rollback journal
        const auto logged = log_messages();
        EXPECT_TRUE(contains_substring(logged, c.cause));
        EXPECT_TRUE(contains_substring(logged, "it was set aside as " + path.string() + ".damaged-"));
        EXPECT_TRUE(contains_substring(
            logged, "a fresh journal started. Orders that were printed but still owed their 'done' report may print "
                    "once more"));
        EXPECT_FALSE(contains_substring(logged, "cannot be written"));
    }
}

TEST(JobJournalTest, AnUnreadableJournalIsSetAside) {
    TempDir dir;
    const std::filesystem::path path = dir / "job-journal.db";
    { JobJournal made(path.string(), kMe, fake_alive); }
    ::chmod(dir.path().c_str(), 0777);
    // As another user, to whom the file (0600) cannot be read.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
        clear_logs_for_testing();
        JobJournal journal(path.string(), {77, "x"}, fake_alive);
        if (!journal.durable()) ::_exit(21);
        if (claim(journal, "1").kind != Kind::claimed) ::_exit(22);
        if (!contains_substring(log_messages(), "it cannot be read and written: Permission denied")) ::_exit(23);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A journal left to another user (a run under sudo leaves it root's, 0644):
// never set aside, only read. Its printed order is still never printed again
// and its "done" still owed; a new order prints, kept in memory; the log says
// once whose file it is and how to give it back. The same for a first-version
// file, read through its upgrade.
TEST(JobJournalTest, AJournalOfAnotherUserIsReadAsAGuardNeverSetAside) {
    for (const bool first_version : {false, true}) {
        SCOPED_TRACE(first_version ? "first-version file" : "this version's file");
        TempDir dir;
        const std::filesystem::path path = dir / "job-journal.db";
        if (first_version) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db,
                                   "CREATE TABLE jobs (service TEXT NOT NULL, job_id TEXT NOT NULL, state TEXT NOT "
                                   "NULL, claim TEXT NOT NULL, owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL, "
                                   "claimed_at INTEGER NOT NULL, printer TEXT NOT NULL, request_id TEXT NOT NULL, "
                                   "printed_at TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (service, "
                                   "job_id));"
                                   "INSERT INTO jobs VALUES ('https://venue.example/', '1', 'printed', 'c1', 1, 's', "
                                   "1, 'POS80', '', 't', 1);",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        } else {
            JobJournal made(path.string(), kOtherGone, fake_alive);
            ClaimOutcome c = claim(made, "1");
            ASSERT_TRUE(made.printed(c.entry, "t"));
        }
        ::chmod(path.c_str(), 0644);
        ::chmod(dir.path().c_str(), 0777);
        const std::string before = read_file(path);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
            clear_logs_for_testing();
            JobJournal journal(path.string(), {77, "x"}, fake_alive);
            if (journal.durable()) ::_exit(21);
            if (claim(journal, "1").kind != Kind::printed) ::_exit(22);
            const auto owed = journal.owed(kService);
            if (!owed || owed.value().size() != 1) ::_exit(23);
            if (claim(journal, "2").kind != Kind::claimed) ::_exit(24);
            journal.housekeeping(now());
            const std::string told = "belongs to root, and nobody cannot write it";
            if (count_substring(log_messages(), told) != 1) ::_exit(25);
            if (count_substring(log_messages(), "To give it back: sudo chown nobody " + path.string()) != 1) ::_exit(26);
            if (count_substring(log_messages(), "set aside") != 0) ::_exit(27);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(read_file(path) == before) << "the journal was changed";
        for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(item.path().filename(), "job-journal.db");
        }
    }
}

// What the log said of another user's journal is what the page is given
// (owner_notice), until the file is given back: the next housekeeping pass
// then writes what this run kept in memory into it, and the notice is gone.
TEST(JobJournalTest, AnotherUsersJournalGivenBackIsWrittenAtTheNextHousekeeping) {
    TempDir dir;
    const std::filesystem::path path = dir / "job-journal.db";
    {
        JobJournal made(path.string(), kOtherGone, fake_alive);
        ClaimOutcome c = claim(made, "1");
        ASSERT_TRUE(made.printed(c.entry, "t"));
    }
    ::chmod(path.c_str(), 0644);
    ::chmod(dir.path().c_str(), 0777);
    int asked[2];
    int given[2];
    ASSERT_EQ(::pipe(asked), 0);
    ASSERT_EQ(::pipe(given), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(20);
        clear_logs_for_testing();
        JobJournal journal(path.string(), {77, "x"}, fake_alive);
        const std::optional<jobs::JournalOwnerNotice> notice = journal.owner_notice();
        if (!notice || notice->path != path.string() || notice->owner != "root") ::_exit(21);
        const std::string expected = "⚠️ The job journal " + path.string() +
                                     " belongs to root, and nobody cannot write it: it is only read, its entries still "
                                     "keep their orders from printing twice, and this run remembers its own jobs in "
                                     "memory. To give it back: sudo chown nobody " +
                                     path.string();
        if (notice->message != expected) ::_exit(22);
        if (count_substring(log_messages(), expected) != 1) ::_exit(23);
        ClaimOutcome c = claim(journal, "2");
        if (c.kind != Kind::claimed || !journal.printed(c.entry, "t2")) ::_exit(24);
        journal.housekeeping(now());
        if (!journal.owner_notice() || count_substring(log_messages(), expected) != 1) ::_exit(25);
        char byte = 'a';
        if (::write(asked[1], &byte, 1) != 1 || ::read(given[0], &byte, 1) != 1) ::_exit(26);
        journal.housekeeping(now());
        if (journal.owner_notice() || !journal.durable()) ::_exit(27);
        if (count_substring(log_messages(), "can be written again") != 1) ::_exit(28);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(asked[0], &byte, 1), 1);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::write(given[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (int fd : {asked[0], asked[1], given[0], given[1]}) ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT state FROM jobs WHERE job_id = '2'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "printed");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(JobJournalTest, AJournalOfANewerVersionIsReadButNeverChanged) {
    clear_logs_for_testing();
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    {
        JobJournal older(path, kOtherGone, fake_alive);
        ClaimOutcome c = claim(older, "1");
        ASSERT_TRUE(older.printed(c.entry, "t"));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const auto before = read_file(path);

    JobJournal journal(path, kMe, fake_alive);
    EXPECT_FALSE(journal.durable());
    EXPECT_EQ(claim(journal, "1").kind, Kind::printed);  // its entries still count
    ClaimOutcome fresh = claim(journal, "2");
    ASSERT_EQ(fresh.kind, Kind::claimed);
    ASSERT_TRUE(journal.printed(fresh.entry, "t"));
    EXPECT_EQ(claim(journal, "2").kind, Kind::printed);
    journal.housekeeping(now());
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(contains_substring(log_messages(), "was written by a newer version of the program (schema 9)"));
}

// Another process holds the write lock (a second copy's slow commit, a backup
// tool): a write waits for it, and one that still cannot commit is not taken
// for done, nor for a disk that refuses writes.
TEST(JobJournalTest, ALockedJournalIsWaitedForAndNeverTakenForABrokenDisk) {
    clear_logs_for_testing();
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    JobJournal journal(path, kMe, fake_alive, 300ms);
    ClaimOutcome before = claim(journal, "1");
    ASSERT_EQ(before.kind, Kind::claimed);
    ASSERT_TRUE(journal.submitted(before.entry, "POS80-1"));

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // A claim that cannot commit prints nothing.
    EXPECT_EQ(claim(journal, "2").kind, Kind::busy);
    // Not committed, so the step it protects does not go ahead...
    EXPECT_EQ(journal.withdrawn(before.entry).result, jobs::Transition::Result::busy);
    // ... except a print, which happened: this run keeps it.
    EXPECT_TRUE(journal.printed(before.entry, "t"));
    EXPECT_TRUE(journal.durable());
    EXPECT_FALSE(contains_substring(log_messages(), "cannot be written"));

    // A lock given up within the wait is waited for.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(claim(journal, "2").kind, Kind::claimed);
    release.join();
    sqlite3_close(holder);
    // The print kept in memory reaches the file at the next housekeeping.
    journal.housekeeping(now());
    JobJournal other(path, kOtherLive, fake_alive);
    EXPECT_EQ(other.find(kService, "1")->state, JournalState::printed);
    EXPECT_EQ(claim(other, "1").kind, Kind::printed);
}

// A list read that meets another copy's lock says busy: a short list of
// entries to settle or of owed reports would pass for "nothing there".
TEST(JobJournalTest, ListsReadUnderALockSayBusyNotEmpty) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    JobJournal journal(path, kMe, fake_alive, 100ms);
    ClaimOutcome printed = claim(journal, "1");
    ASSERT_TRUE(journal.printed(printed.entry, "t"));
    ASSERT_EQ(claim(journal, "2").kind, Kind::claimed);  // no step of ours runs it: to settle
    ASSERT_EQ(journal.owed(kService).value().size(), 1u);
    ASSERT_EQ(journal.to_settle(kStale, now()).value().size(), 1u);

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Result<std::vector<JournalEntry>> owed = journal.owed(kService);
    const Result<std::vector<JournalEntry>> to_settle = journal.to_settle(kStale, now());
    EXPECT_FALSE(owed) << owed.value().size() << " owed entries listed under a lock";
    EXPECT_FALSE(to_settle) << to_settle.value().size() << " entries to settle listed under a lock";
    EXPECT_EQ(journal.look_up(kService, "1", kStale, now(), now()).kind, Kind::busy);
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_EQ(journal.owed(kService).value().size(), 1u);
    EXPECT_EQ(journal.to_settle(kStale, now()).value().size(), 1u);
}

// "printed" and "reported" meet another copy's lock and are written later
// from this run's memory. The report still counts as taken after a second
// copy's pull that began before it reached the file: that copy's list may
// hold the job, and it must not print it again.
TEST(JobJournalTest, AReportWrittenFromMemoryCountsAsTakenWhenItReachesTheFile) {
    TempDir dir;
    const std::string path = (dir / "job-journal.db").string();
    JobJournal a(path, kMe, fake_alive, 100ms);
    JobJournal b(path, kOtherLive, fake_alive, 100ms);
    // Reports the second copy took before: the file's count is past this run's own.
    for (const char* id : {"r1", "r2", "r3"}) {
        ClaimOutcome c = claim(b, id);
        ASSERT_TRUE(b.printed(c.entry, "t"));
        ASSERT_TRUE(b.reported(kService, id));
    }
    ClaimOutcome job = claim(a, "7");
    ASSERT_TRUE(a.submitted(job.entry, "POS80-7"));

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(a.printed(job.entry, "t"));
    ASSERT_TRUE(a.reported(kService, "7"));
    // The second copy pulls its list now: job 7 is still on it.
    const std::optional<std::int64_t> mark = b.pull_mark();
    ASSERT_EQ(mark, 3);
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    a.housekeeping(now());
    ASSERT_EQ(JobJournal(path, kOtherLive, fake_alive).find(kService, "7")->state, JournalState::reported);

    EXPECT_EQ(b.claim(kService, "7", "POS80", kStale, now(), mark).kind, Kind::printed);
    // A pull that began after it hands the job out for another print.
    EXPECT_EQ(b.claim(kService, "7", "POS80", kStale, now(), b.pull_mark()).kind, Kind::claimed);
}

// A held job whose title names a claim the journal does not hold is late
// (left by a print tool that outlived its program) only when the claim's
// maker is gone: a live maker may not have committed it yet.
TEST(JobJournalTest, AClaimNotInTheJournalIsOpenWhileItsMakerRuns) {
    TempDir dir;
    JobJournal journal((dir / "job-journal.db").string(), kMe, fake_alive);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string token = std::to_string(child) + "-1-0123456789abcdef";
    EXPECT_FALSE(journal.find_claim(token));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    Result<std::optional<JournalEntry>> gone = journal.find_claim(token);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone.value().has_value());
    // Unreadable entries are never taken for settled.
    ClaimOutcome made = claim(journal, "4");
    set_state_directly((dir / "job-journal.db").string(), "4", "archived");
    Result<std::optional<JournalEntry>> unknown = journal.find_claim(made.entry.claim);
    ASSERT_TRUE(unknown && unknown.value());
    EXPECT_EQ(unknown.value()->state, JournalState::unknown);
    // Without a journal to read, nothing is taken for settled.
    JobJournal nowhere((dir / "missing" / "job-journal.db").string(), kMe, fake_alive);
    EXPECT_FALSE(nowhere.find_claim("1-1-0123456789abcdef"));
}

}  // namespace
}  // namespace mirevale::testing
