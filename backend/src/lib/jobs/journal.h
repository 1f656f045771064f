// The job journal: every job the poll hands to printing passes through it, so
// that no order is printed twice, whatever happens to the program, the spooler
// or the network. One SQLite file beside config.json (mode 0600), shared by
// every copy of the program on that configuration. It uses a rollback journal
// rather than WAL: WAL's index is a memory-mapped file, and a page of it that
// cannot be backed (a full disk, a folder made read-only) ends the program
// with SIGBUS; a rollback journal's failures are plain I/O errors.
//
// An entry is keyed by the service's address and the job id, both in a
// canonical form (canonical_service(), job_id_text()). Its state moves
// claimed (before any print tool starts) -> submitted (the spooler's request
// id known, the job held) -> released (committed right before the release is
// sent) -> printed (released and accepted; before the drawer pulse and the
// report) -> reported (the service answered 2xx to "done"); or to withdrawn /
// failed, both certain that nothing printed, which leaves the job free to be
// printed again. Each state is committed before the step it protects starts,
// and each transition applies only from the states that may precede it, so a
// late or thawed step never moves an entry back.
//
// A write that meets another copy's lock waits for it (lock_wait()); a write
// that still does not commit is not taken for done: a claim that did not
// commit prints nothing. Only a disk that refuses writes (read-only, full, an
// I/O error) makes the run keep its entries in memory instead; it then tries
// the file again at every poll (housekeeping()) and says so when it can. A file
// that is not a journal of this program (garbage, truncated, another schema,
// unreadable) is set aside as job-journal.db.damaged-<time> and a fresh journal
// starts. A journal written by a newer version is only read, never changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process_identity.h"
#include "support/result.h"

struct sqlite3;

namespace mirevale::jobs {

inline constexpr std::string_view kJournalFileName = "job-journal.db";

// unknown: a state written by another version; such an entry is never free.
enum class JournalState { claimed, submitted, released, printed, reported, withdrawn, failed, unknown };
std::string_view journal_state_text(JournalState state);

struct JournalEntry {
    std::string service;  // canonical_service() of the service's address
    std::string id;       // job_id_text() of the job id
    JournalState state = JournalState::claimed;
    std::string claim;    // unique per claim; the spooler job's title names it
    ProcessIdentity owner;
    std::int64_t claimed_at = 0;  // Unix seconds
    std::string printer;          // the local printer
    std::string request_id;       // the spooler's, once known
    std::string printed_at;       // as sent in the "done" report
    std::int64_t updated_at = 0;  // Unix seconds
    std::int64_t reported_seq = 0;  // reported: the journal's report count when it was taken

    // Claimed, submitted or released: whether anything printed is not known yet.
    bool unsettled() const {
        return state == JournalState::claimed || state == JournalState::submitted || state == JournalState::released;
    }
};

// What claiming a job found.
struct ClaimOutcome {
    enum class Kind {
        claimed,      // this process may print it now
        printed,      // printed before (reported or not): never printed again
        in_progress,  // a live owner (another copy, or this run) is printing it
        unsettled,    // an earlier print's outcome is not known yet
        busy,         // the journal stayed locked by another copy, or could not be read
        unreadable,   // its entry is in a state this version does not know
    };
    Kind kind = Kind::claimed;
    JournalEntry entry;
};

// The key of a job id: the id as the one path segment of its status report
// (service.h), so that a number and a text that reach one report are one job.
std::string job_id_text(const nlohmann::json& id);

// The key of a service address: scheme and host in lower case, the scheme's
// default port dropped, no trailing "/", and the loopback names 127.0.0.1,
// ::1 and localhost as one host.
std::string canonical_service(std::string_view address);

class JobJournal {
public:
    // Settled and acknowledged entries (reported, withdrawn, failed) leave once
    // older than kMaxAge by the wall clock and kMinPrunePasses housekeeping
    // passes, which a running program makes at most once an hour: a clock set
    // weeks wrong cannot cut an entry's time short. Entries still owed a
    // report, unsettled or unreadable never leave by age.
    static constexpr std::chrono::seconds kMaxAge{std::chrono::hours(24 * 14)};
    static constexpr std::int64_t kMinPrunePasses = 24;
    static constexpr std::chrono::seconds kPruneEvery{std::chrono::hours(1)};
    // Beyond this many entries the oldest settled ones leave; an entry still
    // owed a report or unsettled never leaves by count.
    static constexpr std::size_t kMaxEntries = 100'000;
    // The schema this version writes (PRAGMA user_version).
    static constexpr int kSchemaVersion = 1;
    static constexpr std::chrono::milliseconds kDefaultLockWait{10'000};

    // Opens (or creates) the journal at `path`. `self` identifies this
    // process's claims; `alive` tells whether another claim's owner still runs.
    // `lock_wait`: how long a write waits for another copy's lock.
    explicit JobJournal(std::string path, ProcessIdentity self = current_process_identity(),
                        std::function<bool(const ProcessIdentity&)> alive = process_alive,
                        std::chrono::milliseconds lock_wait = kDefaultLockWait);
    ~JobJournal();
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    const std::string& path() const { return path_; }
    // False while writes go to memory only (a disk that refuses them, or a
    // journal of a newer version).
    bool durable() const;
    const ProcessIdentity& self() const { return self_; }

    // How long a write waits for another copy's lock before it gives up.
    void set_lock_wait(std::chrono::milliseconds wait);
    std::chrono::milliseconds lock_wait() const;

    // At every poll: tries a journal kept in memory on the disk again (and
    // says so in the log when it can be written again); at most once per
    // kPruneEvery, prunes.
    void housekeeping(std::int64_t now);

    // The journal's count of reports taken so far, read when a pull begins:
    // given to claim() and peek() as `pull_mark`. Nothing when the journal
    // cannot be read (every reported entry then counts as taken after the pull).
    std::optional<std::int64_t> pull_mark();

    // Claims the job for this process in one atomic step across processes. An
    // unsettled claim whose owner is gone, or older than `stale_after`, is not
    // taken over here: it has to be settled with the spooler first
    // (settle_journal()). A reported job is printed again only when the
    // service handed it out in a pull that began after the report was taken
    // (its reported_seq is at most `pull_mark`): a list pulled earlier may
    // still hold a job another copy has just printed and reported. Counting
    // reports rather than reading the clock keeps a clock set wrong from
    // reprinting an order or swallowing a request to print it again.
    ClaimOutcome claim(const std::string& service, const std::string& id, const std::string& printer,
                       std::chrono::seconds stale_after, std::int64_t now, std::optional<std::int64_t> pull_mark);

    // What claim() would find now, without claiming (kind claimed: free).
    ClaimOutcome peek(const std::string& service, const std::string& id, std::chrono::seconds stale_after,
                      std::int64_t now, std::optional<std::int64_t> pull_mark);

    // The transitions of a claim. Each applies only while `claim` is still the
    // entry's claim (a claim taken over by another copy is no longer ours) and
    // the entry is in a state that may precede the new one, and says whether
    // it did. A write that did not commit (the file stayed locked) is false
    // too: last_write_locked() then tells it from a claim that is not ours.
    bool submitted(const JournalEntry& claim, const std::string& request_id);
    // Right before the release of the held job `request_id` is sent. Also for
    // a held job that a print tool handed in after its claim was settled as
    // withdrawn: the claim is then open again until the release is settled.
    // submitted() after it: the release failed without reaching the spooler.
    bool release_sent(const JournalEntry& claim, const std::string& request_id);
    bool printed(const JournalEntry& claim, const std::string& printed_at);
    bool withdrawn(const JournalEntry& claim);
    bool failed(const JournalEntry& claim);
    // The service acknowledged "done".
    bool reported(const std::string& service, const std::string& id);
    // Whether this thread's last transition failed for a lock that did not
    // give way in time.
    bool last_write_locked() const;

    // Steps of this process that still run (also abandoned ones): their
    // claims are never settled from outside.
    void step_started(const std::string& claim);
    void step_finished(const std::string& claim);
    bool step_running(const std::string& claim) const;

    std::optional<JournalEntry> find(const std::string& service, const std::string& id);
    // The entry whose current claim is `claim`; nothing when no entry has it
    // (the job was claimed again since, or never here). An error when that
    // cannot be shown: the journal cannot be read, or only this run's memory
    // holds it, or the claim is not in the journal while its maker still runs
    // (its commit may not have landed yet). A spooler job is never withdrawn
    // on a guess.
    Result<std::optional<JournalEntry>> find_claim(const std::string& claim);
    // Unsettled entries of `service` whose owner is gone (ended, or older than
    // `stale_after`), or is this process with no step of it still running.
    std::vector<JournalEntry> to_settle(const std::string& service, std::chrono::seconds stale_after,
                                        std::int64_t now);
    // Printed entries of `service` whose "done" is owed, oldest attempt first.
    std::vector<JournalEntry> owed(const std::string& service);

    // Tests: moves the entry's last change `seconds` into the past.
    void age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds);

    // Drops settled entries that are old enough (kMaxAge and kMinPrunePasses)
    // and, beyond kMaxEntries, the oldest settled ones. `count_pass` counts
    // this call as a housekeeping pass.
    void prune(std::int64_t now, bool count_pass = false);

    // Entries from a pending-reports.json of an earlier version: printed, their
    // "done" owed. An entry the journal already holds is left as it is. True
    // when the file holds them all.
    bool import_printed(const std::vector<JournalEntry>& entries);

private:
    enum class Refusal { none, disk, newer_version };
    bool open_database();
    bool ready();
    void close_database();
    bool set_aside(const std::string& why);
    bool check_and_migrate(std::string& damage);
    void lost_durability(const std::string& why, int code);
    bool try_durable_again();
    bool flush_memory();
    std::optional<JournalEntry> read_entry(const std::string& service, const std::string& id);
    bool write_entry(const JournalEntry& entry);
    bool transition(const JournalEntry& claim, JournalState state, const std::string& request_id,
                    const std::string& printed_at);
    bool claim_is_gone(const JournalEntry& entry, std::chrono::seconds stale_after, std::int64_t now) const;
    std::optional<ClaimOutcome> classify(const std::optional<JournalEntry>& current, std::chrono::seconds stale_after,
                                         std::int64_t now, std::optional<std::int64_t> pull_mark) const;
    std::int64_t next_report_seq();
    void prune_locked(std::int64_t now, bool count_pass);

    const std::string path_;
    const ProcessIdentity self_;
    const std::function<bool(const ProcessIdentity&)> alive_;
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    bool durable_ = true;
    bool schema_ready_ = false;
    bool retrying_ = false;
    Refusal refusal_ = Refusal::none;
    bool last_read_failed_ = false;
    std::chrono::milliseconds lock_wait_ = kDefaultLockWait;
    std::optional<std::chrono::steady_clock::time_point> last_prune_;
    // Entries whose latest state this run could not write: they win over the file.
    std::map<std::pair<std::string, std::string>, JournalEntry> memory_;
    std::int64_t memory_report_seq_ = 0;
    std::set<std::string> running_;
    std::uint64_t claims_made_ = 0;
};

// job-journal.db in the folder of `config_path`.
std::string journal_path(std::string_view config_path);

// The process-wide journal for the configuration at `config_path`: opened once
// (importing and removing an old pending-reports.json), then kept for the
// whole run. Another path (tests) replaces it. `lock_wait` as set_lock_wait().
std::shared_ptr<JobJournal> journal_for(const std::string& config_path,
                                        std::chrono::milliseconds lock_wait = JobJournal::kDefaultLockWait);

}  // namespace mirevale::jobs
