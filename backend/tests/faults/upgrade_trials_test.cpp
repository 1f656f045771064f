// Upgrading over a journal an earlier version left, against the suite's own
// CUPS server, which keeps no job history (a finished job leaves its list at
// once), on the machine's disk. Each trial ends with the world made whole and
// counts prints, reports and held jobs per order, as the other trials do.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "../faults_tools/spooler.h"
#include "common/temp_dir.h"
#include "faults.h"
#include "jobs/journal.h"
#include "platform/cups/cups_tools.h"
#include "printing/spooler.h"
#include "support/process.h"
#include "support/time.h"
#include "trial.h"

namespace mirevale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The earlier schemas as those versions made them: the first with no
// user_version, the id kept as its JSON text and the address as written; the
// second version's (user_version 2) with its counters and keys in canonical
// form. Each wrote "released" (or, the first, "submitted") before sending the
// release.
constexpr const char* kFirstVersionSchema =
    "CREATE TABLE jobs (service TEXT NOT NULL, job_id TEXT NOT NULL, state TEXT NOT NULL, claim TEXT NOT NULL, "
    "owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL, claimed_at INTEGER NOT NULL, printer TEXT NOT NULL, "
    "request_id TEXT NOT NULL, printed_at TEXT NOT NULL, updated_at INTEGER NOT NULL, "
    "PRIMARY KEY (service, job_id));"
    "CREATE INDEX jobs_by_state ON jobs (service, state);"
    "CREATE INDEX jobs_by_age ON jobs (updated_at);";
constexpr const char* kSecondVersionSchema =
    "CREATE TABLE jobs (service TEXT NOT NULL, job_id TEXT NOT NULL, state TEXT NOT NULL, claim TEXT NOT NULL, "
    "owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL, claimed_at INTEGER NOT NULL, printer TEXT NOT NULL, "
    "request_id TEXT NOT NULL, printed_at TEXT NOT NULL, updated_at INTEGER NOT NULL, "
    "reported_seq INTEGER NOT NULL DEFAULT 0, pass_at INTEGER NOT NULL DEFAULT 0, "
    "unknowable INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (service, job_id));"
    "CREATE INDEX jobs_by_state ON jobs (service, state);"
    "CREATE INDEX jobs_by_age ON jobs (updated_at);"
    "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO counters VALUES ('reports', 0), ('passes', 0);"
    "CREATE INDEX jobs_by_claim ON jobs (claim);"
    "PRAGMA user_version = 2;";

enum class Schema { first, second };

// A claim token as an earlier version made them, by a process that is gone;
// unique in the run, as theirs were (a CUPS that keeps history lists the jobs
// of earlier trials under their titles).
std::string old_claim(int order) {
    static int serial = 0;
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016x", ++serial);
    return "999999999-" + std::to_string(order) + "-" + tail;
}

// One entry of an earlier version's journal, made by a process that is gone.
struct OldEntry {
    int order;
    std::string state;
    std::string claim;
    std::string request_id;
};

void write_journal(const fs::path& file, const std::string& schema_and_rows, const std::string& extra = {}) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql = extra + schema_and_rows;
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

void write_first_version_journal(const fs::path& file, const std::string& rows, const std::string& extra = {}) {
    write_journal(file, kFirstVersionSchema + rows, extra);
}

// The rows of `entries` as `schema` wrote them, for the trial's service.
std::string old_rows(Schema schema, const std::string& service_url, const std::vector<OldEntry>& entries) {
    const std::string now = std::to_string(unix_seconds_now());
    std::string rows;
    for (const OldEntry& e : entries) {
        const std::string service =
            schema == Schema::first ? service_url + "/" : jobs::canonical_service(service_url);
        rows += "INSERT INTO jobs (service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, "
                "request_id, printed_at, updated_at) VALUES ('" +
                service + "', '" + std::to_string(e.order) + "', '" + e.state + "', '" + e.claim +
                "', 999999999, 'gone', " + now + ", '" + kFaultsQueue + "', '" + e.request_id + "', '', " + now +
                ");";
    }
    return rows;
}

// Prints `bytes` on the trial queue with the real lp, under `title`; the
// request id.
std::string print_titled(const fs::path& folder, const std::string& bytes, const std::string& title,
                         bool held = false) {
    static int n = 0;
    const fs::path file = folder / ("earlier-version-print-" + std::to_string(++n));
    write_file(file, bytes);
    process::Command lp;
    lp.program = "/usr/bin/lp";
    lp.args = {"-d", kFaultsQueue, "-o", "raw", "-t", title, file.string()};
    if (held) lp.args.insert(lp.args.end() - 1, {"-H", "hold"});
    lp.timeout = 20s;
    const process::Outcome out = process::run(lp);
    EXPECT_TRUE(out.success()) << out.stderr_bytes;
    return printing::cups::request_id(out.stdout_bytes);
}

bool listed(long number) {
    const auto jobs = printing::list_spooler_jobs();
    return jobs && std::any_of(jobs.value().begin(), jobs.value().end(),
                               [&](const printing::SpoolerJob& job) { return job.number == number; });
}

// The first version recorded "submitted" once the held job's id was known and
// released the job without a state of its own for the release. Killed after
// the release, it left the entry "submitted" while CUPS printed the job and,
// keeping no history, forgot it. Nothing tells that from a held job cleared
// unprinted: the order prints once more, rather than be reported "done"
// unprinted.
TEST(UpgradeTrials, AFirstVersionEntrySubmittedWhoseJobPrintedAndLeftACupsWithoutHistoryPrintsOnceMore) {
    Trial trial("first-version journal: order 1 'submitted', its released job printed and gone from CUPS", 2,
                fs::temp_directory_path());
    const std::string claim = old_claim(1);
    const std::string id =
        print_titled(trial.config_home(), order_ticket_bytes(1), std::string("mirevale-job ") + claim);
    const std::optional<long> number = printing::spooler_job_number(id);
    ASSERT_TRUE(number) << id;
    ASSERT_TRUE(wait_until([&] { return !listed(*number); }, 60s)) << "CUPS still lists job " << id;
    write_first_version_journal(trial.config_dir() / std::string(jobs::kJournalFileName),
                                old_rows(Schema::first, trial.service().base_url(), {{1, "submitted", claim, id}}));

    trial.settle();
    TrialCounts counts = trial.count();
    EXPECT_EQ(counts.prints_of[1].size(), 2u);
    EXPECT_EQ(counts.prints_of[2].size(), 1u);
    EXPECT_EQ(counts.held_left, 0);
    EXPECT_TRUE(trial.service().pending_ids().empty());
}

// What became of an earlier version's held job while the program was down.
enum class Fate {
    cancelled,  // cleared unreleased: it never printed
    held,       // still held: the old program was killed before its release went out
    printed,    // released and printed (told only by a CUPS that keeps history)
};

// CUPS with job history kept (or not) for one trial; the suite's own settings
// again afterwards.
class JobHistory {
public:
    explicit JobHistory(bool kept) : kept_(kept) {
        if (kept_) {
            EXPECT_TRUE(restart_spooler("PreserveJobHistory Yes"));
        }
    }
    ~JobHistory() {
        if (kept_) {
            EXPECT_TRUE(restart_spooler());
        }
    }
    JobHistory(const JobHistory&) = delete;
    JobHistory& operator=(const JobHistory&) = delete;

private:
    bool kept_;
};

bool completed(const std::string& id) {
    return cups_tool("lpstat", {"-W", "completed", "-o", kFaultsQueue}).stdout_bytes.find(id + " ") !=
           std::string::npos;
}

// An earlier version's journal whose entries cannot say whether their release
// went out (the first version's "submitted", the second's "released", written
// before the release was sent), beside its own "claimed" and "submitted"
// entries; each entry's held job bears its claim's title. The program ends
// before any release went out, or after it; the job is then cancelled, left
// held or printed while the program is down. Whatever CUPS shows (a
// cancelled job gone from a CUPS without history, or listed cancelled by one
// that keeps it), no order is reported "done" unprinted, none printed twice,
// no held job is left; a later order prints as well.
TEST(UpgradeTrials, AnEarlierVersionsReleaseThatMayNotHaveGoneOutIsSettledByCups) {
    struct Entry {
        const char* state;
        Fate fate;
        bool id_recorded = true;
    };
    struct Case {
        const char* name;
        Schema schema;
        std::vector<Entry> entries;
        bool history;
    };
    const std::vector<Case> cases = {
        {"first version: 'submitted', held job cancelled while down, no job history", Schema::first,
         {{"submitted", Fate::cancelled}}, false},
        {"second version: 'released' written before the release, held job cancelled while down, no job history",
         Schema::second, {{"released", Fate::cancelled}}, false},
        {"second version: 'claimed', 'submitted' and 'released', held jobs cancelled while down, no job history",
         Schema::second,
         {{"claimed", Fate::cancelled, false}, {"submitted", Fate::cancelled}, {"released", Fate::cancelled}},
         false},
        {"first version: 'submitted', held job cancelled while down, job history kept", Schema::first,
         {{"submitted", Fate::cancelled}}, true},
        {"second version: 'claimed', 'submitted' and 'released', held jobs cancelled while down, job history kept",
         Schema::second,
         {{"claimed", Fate::cancelled, false}, {"submitted", Fate::cancelled}, {"released", Fate::cancelled}},
         true},
        {"second version: 'released', held job still held (killed before the release), no job history",
         Schema::second, {{"released", Fate::held}}, false},
        {"first version: 'submitted', held job still held, job history kept", Schema::first,
         {{"submitted", Fate::held}}, true},
        {"second version: 'released', the job released and printed while down, job history kept", Schema::second,
         {{"released", Fate::printed}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobHistory history(c.history);
        const int count = static_cast<int>(c.entries.size());
        Trial trial(c.name, count + 1, fs::temp_directory_path());
        std::vector<OldEntry> rows;
        for (int n = 1; n <= count; ++n) {
            const Entry& e = c.entries[static_cast<std::size_t>(n - 1)];
            const std::string claim = old_claim(n);
            const std::string id =
                print_titled(trial.config_home(), order_ticket_bytes(n), "mirevale-job " + claim, true);
            ASSERT_FALSE(id.empty());
            if (e.fate == Fate::cancelled) {
                EXPECT_TRUE(cups_tool("cancel", {id}).success()) << id;
            } else if (e.fate == Fate::printed) {
                EXPECT_TRUE(cups_tool("lp", {"-i", id, "-H", "resume"}).success()) << id;
                EXPECT_TRUE(wait_until([&] { return completed(id); }, 60s)) << "job " << id << " did not print";
            }
            rows.push_back({n, e.state, claim, e.id_recorded ? id : std::string()});
        }
        const fs::path file = trial.config_dir() / std::string(jobs::kJournalFileName);
        if (c.schema == Schema::first) {
            write_first_version_journal(file, old_rows(c.schema, trial.service().base_url(), rows));
        } else {
            write_journal(file, std::string(kSecondVersionSchema) + old_rows(c.schema, trial.service().base_url(), rows));
        }
        trial.settle_and_expect_all_printed_once();
    }
}

// How a counter's disk refuses the journal's upgrade.
enum class Refusal {
    full_tmpfs,  // a 1 MiB tmpfs, full
    full_ext4,   // a loop-mounted ext4 disk, full
    read_only,   // the configuration folder bind-mounted read-only
};

process::Outcome run_root_tool(const std::string& program, std::vector<std::string> args) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.timeout = 60s;
    return process::run(command);
}

// The trial's configuration folder on a disk that refuses writes once
// refuse() is called, and takes them again at allow(). A machine that cannot
// mount one fails the trial: it is never skipped.
class RefusingFolder {
public:
    RefusingFolder(fs::path folder, Refusal how) : folder_(std::move(folder)), how_(how) {
        if (how_ == Refusal::full_ext4) {
            ext4_ = std::make_unique<LoopExt4>(folder_, 8);
        } else if (how_ == Refusal::full_tmpfs) {
            fs::create_directories(folder_);
            const process::Outcome mount =
                run_root_tool("mount", {"-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", folder_.string()});
            tmpfs_ = mount.success();
            EXPECT_TRUE(tmpfs_) << "cannot mount a tmpfs (root needed): " << mount.stderr_bytes;
        }
    }
    ~RefusingFolder() {
        allow();
        if (tmpfs_) run_root_tool("umount", {"-l", folder_.string()});
    }
    RefusingFolder(const RefusingFolder&) = delete;
    RefusingFolder& operator=(const RefusingFolder&) = delete;

    void refuse() {
        if (how_ == Refusal::read_only) {
            bound_ = run_root_tool("mount", {"--bind", folder_.string(), folder_.string()}).success();
            const process::Outcome ro = run_root_tool("mount", {"-o", "remount,bind,ro", folder_.string()});
            EXPECT_TRUE(bound_ && ro.success()) << "cannot bind-mount read-only (root needed): " << ro.stderr_bytes;
            return;
        }
        std::ofstream filler(folder_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    void allow() {
        if (bound_) {
            EXPECT_TRUE(run_root_tool("umount", {folder_.string()}).success());
            bound_ = false;
        }
        std::error_code ec;
        fs::remove(folder_ / "filler", ec);
    }

private:
    fs::path folder_;
    Refusal how_;
    std::unique_ptr<LoopExt4> ext4_;
    bool tmpfs_ = false;
    bool bound_ = false;
};

int user_version(const fs::path& file) {
    sqlite3* db = nullptr;
    int version = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            version = sqlite3_column_int(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return version;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An earlier version's journal that owes order 1's "done" (printed while it
// ran), on a disk that refuses the upgrade: full, or read-only. The run goes
// on from memory with the file's entries guarding: order 1 is not printed
// again and its "done" goes out, orders 2 and 3 print once. It says once what
// happened, never that another copy holds the journal; once the disk takes
// writes, the upgrade is made and what the run kept in memory is in the file.
TEST(UpgradeTrials, AnUpgradeTheDiskRefusesKeepsPrintingAndCompletesLater) {
    struct Case {
        const char* name;
        Refusal refusal;
        Schema schema;
    };
    for (const Case& c : {Case{"second version's journal on a full 1 MiB tmpfs", Refusal::full_tmpfs, Schema::second},
                          Case{"first version's journal on a full ext4 disk", Refusal::full_ext4, Schema::first},
                          Case{"second version's journal in a read-only folder", Refusal::read_only, Schema::second},
                          Case{"first version's journal in a read-only folder", Refusal::read_only, Schema::first}}) {
        SCOPED_TRACE(c.name);
        Trial trial(c.name, 3, fs::temp_directory_path());
        RefusingFolder folder(trial.config_dir(), c.refusal);
        write_file(trial.config_dir() / "config.json", kFaultsConfig);
        const std::string claim = old_claim(1);
        const std::string id = print_titled(trial.config_home(), order_ticket_bytes(1), "mirevale-job " + claim);
        ASSERT_TRUE(wait_until([&] { return !listed(*printing::spooler_job_number(id)); }, 60s)) << id;
        const fs::path file = trial.config_dir() / std::string(jobs::kJournalFileName);
        std::string rows = old_rows(c.schema, trial.service().base_url(), {{1, "printed", claim, id}});
        rows += "UPDATE jobs SET printed_at = '2026-12-15T08:00:00+00:00';";
        if (c.schema == Schema::first) {
            write_first_version_journal(file, rows);
        } else {
            write_journal(file, std::string(kSecondVersionSchema) + rows);
        }
        folder.refuse();

        auto poller = trial.start_poller();
        EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << poller->output();
        EXPECT_LT(user_version(file), jobs::JobJournal::kSchemaVersion);
        folder.allow();
        EXPECT_TRUE(poller->wait_for_polls(poller->polls_ended() + 2, 120s)) << poller->output();
        EXPECT_TRUE(poller->stop()) << poller->output();
        const std::string said = poller->output();
        EXPECT_EQ(occurrences(said, "the disk refused the journal's upgrade"), 1u) << said;
        EXPECT_EQ(occurrences(said, "another copy"), 0u) << said;
        EXPECT_EQ(occurrences(said, "can be written again"), 1u) << said;
        EXPECT_EQ(user_version(file), jobs::JobJournal::kSchemaVersion);
        jobs::JobJournal after(file.string());
        for (const char* order : {"1", "2", "3"}) {
            const std::optional<jobs::JournalEntry> entry =
                after.find(jobs::service_base(trial.service().base_url()), order);
            ASSERT_TRUE(entry) << "order " << order;
            EXPECT_EQ(entry->state, jobs::JournalState::reported) << "order " << order;
        }
        trial.count_and_expect_all_printed_once();
    }
}

// The file format's own word on the journal mode: 1 a rollback journal, 2 WAL
// (bytes 18 and 19 of the header).
int file_format_mode(const fs::path& file) {
    const std::string header = read_file(file).substr(0, 20);
    return header.size() == 20 ? header[18] : -1;
}

// A first-version journal in WAL mode that owes order 1's "done". Alone, it
// is switched to its rollback journal at once; held open by another copy
// (here the trial's own connection, a reader), it cannot switch: that is said
// once, printing goes on, and it switches at a later poll once let go.
TEST(UpgradeTrials, AFirstVersionWalJournalIsSwitchedToItsRollbackJournal) {
    for (const bool held_open : {false, true}) {
        SCOPED_TRACE(held_open ? "held open by another copy" : "alone");
        Trial trial(held_open ? "first-version WAL journal held open by another copy" : "first-version WAL journal",
                    2, fs::temp_directory_path());
        const std::string claim = old_claim(1);
        const std::string id = print_titled(trial.config_home(), order_ticket_bytes(1), "mirevale-job " + claim);
        ASSERT_TRUE(wait_until([&] { return !listed(*printing::spooler_job_number(id)); }, 60s)) << id;
        const fs::path file = trial.config_dir() / std::string(jobs::kJournalFileName);
        write_first_version_journal(file,
                                    old_rows(Schema::first, trial.service().base_url(), {{1, "printed", claim, id}}) +
                                        "UPDATE jobs SET printed_at = '2026-12-15T08:00:00+00:00';",
                                    "PRAGMA journal_mode=WAL;");
        ASSERT_EQ(file_format_mode(file), 2);
        sqlite3* other = nullptr;
        if (held_open) {
            ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM jobs", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        auto poller = trial.start_poller();
        EXPECT_TRUE(wait_until([&] { return trial.service().pending_ids().empty(); }, 120s)) << poller->output();
        if (held_open) {
            EXPECT_EQ(file_format_mode(file), 2);
            sqlite3_close(other);
        }
        EXPECT_TRUE(poller->wait_for_polls(poller->polls_ended() + 2, 120s)) << poller->output();
        EXPECT_TRUE(poller->stop()) << poller->output();
        const std::string said = poller->output();
        EXPECT_EQ(occurrences(said, "cannot switch to its rollback journal"), held_open ? 1u : 0u) << said;
        EXPECT_EQ(occurrences(said, "uses its rollback journal now"), held_open ? 1u : 0u) << said;
        EXPECT_EQ(file_format_mode(file), 1);
        EXPECT_EQ(user_version(file), jobs::JobJournal::kSchemaVersion);
        trial.count_and_expect_all_printed_once();
    }
}

}  // namespace
}  // namespace mirevale::testing
