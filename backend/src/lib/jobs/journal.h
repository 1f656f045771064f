// The job journal: every job the poll hands to printing passes through it, so
// that no order is printed twice, whatever happens to the program, the spooler
// or the network. One SQLite file beside config.json (WAL, mode 0600), shared
// by every copy of the program on that configuration.
//
// An entry is keyed by the service's base address and the job id's JSON text.
// Its state moves claimed (before any print tool starts) -> submitted (the
// spooler's request id known, the job held) -> released (committed right
// before the release is sent) -> printed (released and accepted; before the
// drawer pulse and the report) -> reported (the service answered
// 2xx to "done"); or to withdrawn / failed, both certain that nothing printed,
// which leaves the job free to be printed again. Each state is committed before
// the step it protects starts.
//
// The running program keeps what it wrote in memory as well: a disk that
// refuses a write (read-only folder, full disk, a file that cannot be opened)
// never makes this run forget a printed job. That is said once in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

enum class JournalState { claimed, submitted, released, printed, reported, withdrawn, failed };
std::string_view journal_state_text(JournalState state);

struct JournalEntry {
    std::string service;  // the service's base address
    std::string id;       // the job id's JSON text
    JournalState state = JournalState::claimed;
    std::string claim;    // unique per claim; the spooler job's title names it
    ProcessIdentity owner;
    std::int64_t claimed_at = 0;  // Unix seconds
    std::string printer;          // the local printer
    std::string request_id;       // the spooler's, once known
    std::string printed_at;       // as sent in the "done" report
    std::int64_t updated_at = 0;  // Unix seconds

    // Claimed, submitted or released: whether anything printed is not known yet.
    bool unsettled() const {
        return state == JournalState::claimed || state == JournalState::submitted || state == JournalState::released;
    }
};

// What claiming a job found.
struct ClaimOutcome {
    enum class Kind {
        claimed,        // this process may print it now
        printed,        // printed before (reported or not): never printed again
        in_progress,    // a live owner (another copy, or this run) is printing it
        unsettled,      // an earlier print's outcome is not known yet
        busy,           // the journal was locked by another copy for too long, or unreadable
    };
    Kind kind = Kind::claimed;
    JournalEntry entry;
};

class JobJournal {
public:
    // Entries leave after this long, whatever their state.
    static constexpr std::chrono::seconds kMaxAge{std::chrono::hours(24 * 14)};
    // Beyond this many entries the oldest settled ones leave; an entry still
    // owed a report or unsettled never leaves by count.
    static constexpr std::size_t kMaxEntries = 100'000;

    // Opens (or creates) the journal at `path`. `self` identifies this
    // process's claims; `alive` tells whether another claim's owner still runs.
    explicit JobJournal(std::string path, ProcessIdentity self = current_process_identity(),
                        std::function<bool(const ProcessIdentity&)> alive = process_alive);
    ~JobJournal();
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    const std::string& path() const { return path_; }
    // False once a write failed: from then on this run relies on its memory.
    bool durable() const;
    const ProcessIdentity& self() const { return self_; }

    // Claims the job for this process in one atomic step across processes. An
    // unsettled claim whose owner is gone, or older than `stale_after`, is not
    // taken over here: it has to be settled with the spooler first
    // (settle_journal()). A reported job is printed again only when the
    // service handed it out in a pull that began after the report was taken
    // (`pulled_at`, Unix seconds): a list pulled earlier may still hold a job
    // another copy has just printed and reported.
    ClaimOutcome claim(const std::string& service, const std::string& id, const std::string& printer,
                       std::chrono::seconds stale_after, std::int64_t now, std::int64_t pulled_at);

    // What claim() would find now, without claiming (kind claimed: free).
    ClaimOutcome peek(const std::string& service, const std::string& id, std::chrono::seconds stale_after,
                      std::int64_t now, std::int64_t pulled_at);

    // The transitions of a claim. Each applies only while `claim` is still the
    // entry's claim (a claim taken over by another copy is no longer ours) and
    // says whether it did.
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

    // Steps of this process that still run (also abandoned ones): their
    // claims are never settled from outside.
    void step_started(const std::string& claim);
    void step_finished(const std::string& claim);
    bool step_running(const std::string& claim) const;

    std::optional<JournalEntry> find(const std::string& service, const std::string& id);
    // The entry whose current claim is `claim`, nothing when no entry has it
    // (the job was claimed again since, or never here); an error when the
    // journal cannot be read.
    Result<std::optional<JournalEntry>> find_claim(const std::string& claim);
    // Unsettled entries of `service` whose owner is gone (ended, or older than
    // `stale_after`), or is this process with no step of it still running.
    std::vector<JournalEntry> to_settle(const std::string& service, std::chrono::seconds stale_after,
                                        std::int64_t now);
    // Printed entries of `service` whose "done" is owed, oldest attempt first.
    std::vector<JournalEntry> owed(const std::string& service);

    // Tests: moves the entry's last change `seconds` into the past.
    void age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds);

    // Drops entries older than kMaxAge and, beyond kMaxEntries, the oldest
    // settled ones.
    void prune(std::int64_t now);

    // Entries from a pending-reports.json of an earlier version: printed, their
    // "done" owed. An entry the journal already holds is left as it is.
    void import_printed(const JournalEntry& entry);

private:
    bool open_database();
    void lost_durability(const std::string& why);
    std::optional<JournalEntry> read_entry(const std::string& service, const std::string& id);
    bool write_entry(const JournalEntry& entry);
    bool transition(const JournalEntry& claim, JournalState state, const std::string& request_id,
                    const std::string& printed_at);
    bool claim_is_gone(const JournalEntry& entry, std::chrono::seconds stale_after, std::int64_t now) const;
    std::optional<ClaimOutcome> classify(const std::optional<JournalEntry>& current, std::chrono::seconds stale_after,
                                         std::int64_t now, std::int64_t pulled_at) const;

    const std::string path_;
    const ProcessIdentity self_;
    const std::function<bool(const ProcessIdentity&)> alive_;
    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    bool durable_ = true;
    bool last_read_failed_ = false;
    // Entries whose latest state this run could not write: they win over the file.
    std::map<std::pair<std::string, std::string>, JournalEntry> memory_;
    std::set<std::string> running_;
    std::uint64_t claims_made_ = 0;
};

// job-journal.db in the folder of `config_path`.
std::string journal_path(std::string_view config_path);

// The process-wide journal for the configuration at `config_path`: opened once
// (importing and removing an old pending-reports.json), then kept for the
// whole run. Another path (tests) replaces it.
std::shared_ptr<JobJournal> journal_for(const std::string& config_path);

std::int64_t unix_seconds_now();

}  // namespace mirevale::jobs
