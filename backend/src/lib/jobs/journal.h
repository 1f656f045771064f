// The job journal's rules: every job the poll hands to printing passes
// through it, so that no order is printed twice, whatever happens to the
// program, the spooler or the network. Where and how entries are kept is
// journal_store.h's.
//
// An entry is keyed by the service's address and the job id, both in a
// canonical form (canonical_service(), job_id_text()). Its state moves
// claimed (before any print tool starts) -> submitted (the spooler's request
// id known, the job held) -> released (committed once the spooler accepted
// the release) -> printed (before the drawer pulse and the report) ->
// reported (the service answered 2xx to "done"); or to withdrawn / failed,
// both certain that nothing printed, which leaves the job free to be printed
// again. An earlier version's entry that cannot say whether its release went
// out is release_unconfirmed, and only the spooler settles it. Each state is
// committed before the step it protects starts,
// and each transition applies only from the states that may precede it, so a
// late or thawed step never moves an entry back.
//
// A write that meets another copy's lock waits for it (lock_wait()); a write
// that still does not commit is not taken for done: a claim that did not
// commit prints nothing. Only "printed" is past undoing: when it meets a lock
// this run keeps it in memory and writes it at the next poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jobs/journal_store.h"
#include "jobs/service.h"
#include "jobs/service_address.h"
#include "support/process_identity.h"
#include "support/result.h"

namespace mirevale::jobs {

// What claiming a job found.
struct ClaimOutcome {
    enum class Kind {
        claimed,      // this process may print it now
        free,         // look_up(): nothing holds the job back
        printed,      // printed before (reported or not): never printed again
        in_progress,  // a live owner (another copy, or this run) is printing it
        unsettled,    // an earlier print's outcome is not known yet
        busy,         // the journal stayed locked by another copy, or could not be read
        unreadable,   // its entry is in a state this version does not know
    };
    Kind kind = Kind::claimed;
    JournalEntry entry;
};

// How a transition of a claim ended.
struct [[nodiscard]] Transition {
    enum class Result {
        applied,   // the entry is in the new state (in the file, or in this run's memory)
        not_ours,  // the entry's claim is another one now (taken over), or there is none
        busy,      // the journal stayed locked or could not be read: nothing changed
        refused,   // the entry's state may not move there (a late or thawed step)
    };
    Result result = Result::applied;
    // True only when applied.
    explicit operator bool() const { return result == Result::applied; }
};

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
    static constexpr int kSchemaVersion = JournalStore::kSchemaVersion;
    static constexpr std::chrono::milliseconds kDefaultLockWait{10'000};

    // Opens (or creates) the journal at `path`. `self` identifies this
    // process's claims; `alive` tells whether another claim's owner still runs.
    // `lock_wait`: how long a write waits for another copy's lock.
    explicit JobJournal(std::string path, ProcessIdentity self = current_process_identity(),
                        std::function<bool(const ProcessIdentity&)> alive = process_alive,
                        std::chrono::milliseconds lock_wait = kDefaultLockWait);
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    const std::string& path() const { return store_.path(); }
    // False while writes go to memory only (a disk that refuses them, or a
    // journal of a newer version).
    bool durable() const;
    // While the file is another user's and only read: whose it is and what
    // the log said (housekeeping() notices the file given back).
    std::optional<JournalOwnerNotice> owner_notice() const;
    const ProcessIdentity& self() const { return self_; }

    // How long a write waits for another copy's lock before it gives up.
    void set_lock_wait(std::chrono::milliseconds wait);
    std::chrono::milliseconds lock_wait() const;

    // At every poll: tries a journal kept in memory on the disk again (and
    // says so in the log when it can be written again); at most once per
    // kPruneEvery, prunes.
    void housekeeping(std::int64_t now);

    // The journal's count of reports taken so far, read when a pull begins:
    // given to claim() and look_up() as `pull_mark`. Nothing when the journal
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

    // What claim() would find now, without claiming: kind free when nothing
    // holds the job back.
    ClaimOutcome look_up(const std::string& service, const std::string& id, std::chrono::seconds stale_after,
                         std::int64_t now, std::optional<std::int64_t> pull_mark);

    // The transitions of a claim. Each applies only while `claim` is still the
    // entry's claim (a claim taken over by another copy is no longer ours) and
    // the entry is in a state that may precede the new one.
    // A print step's hooks give their step's deadline: past it they do not
    // wait for the journal's lock (busy), whoever holds it.
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    Transition submitted(const JournalEntry& claim, const std::string& request_id, Deadline deadline = {});
    // Records, right before it is sent, the release of the held job
    // `request_id`. Also for a held job that a print tool handed in after its
    // claim was settled as withdrawn: the claim is then open again until the
    // release is settled. submitted() after it: the release failed without
    // reaching the spooler.
    Transition record_release(const JournalEntry& claim, const std::string& request_id, Deadline deadline = {});
    Transition printed(const JournalEntry& claim, const std::string& printed_at);
    Transition withdrawn(const JournalEntry& claim);
    Transition failed(const JournalEntry& claim);
    // The service acknowledged "done".
    Transition reported(const std::string& service, const std::string& id);

    // Steps of this process that still run (also abandoned ones): their
    // claims are never settled from outside.
    void step_started(const std::string& claim);
    void step_finished(const std::string& claim);
    bool step_running(const std::string& claim) const;

    // The job's entry; nothing when there is none or it cannot be read.
    std::optional<JournalEntry> find(const std::string& service, const std::string& id);
    // The entry whose current claim is `claim` (this run's memory first, then
    // the file); nothing when no entry has it (the job was claimed again
    // since, or never here). An error when that cannot be shown: the file
    // cannot be read (or there is none, and this run's memory does not hold
    // the claim), or the claim is not in the journal while its maker still
    // runs (its commit may not have landed yet). A spooler job is never
    // withdrawn on a guess.
    Result<std::optional<JournalEntry>> find_claim(const std::string& claim);
    // Unsettled entries whose owner is gone (ended, or older than
    // `stale_after`), or is this process with no step of it still running,
    // whatever service address they were made under: an entry made before
    // the address was written another way still answers for its held job,
    // which nothing else would ever release or clear. An error when the
    // journal cannot be read: nothing is settled then.
    Result<std::vector<JournalEntry>> to_settle(std::chrono::seconds stale_after, std::int64_t now);
    // Printed entries of `service` whose "done" is owed, oldest attempt first;
    // an error when the journal cannot be read.
    Result<std::vector<JournalEntry>> owed(const std::string& service);

    // For an entry whose outcome can never be known: true only the first time
    // it is told at `where` (kToldInLog, kToldOnPage), in this run or any
    // before it. Recorded in the entry, so that a daily restart does not bring
    // the same order back; a journal that cannot take the mark now still
    // tells it only once in this run.
    bool first_time_told(const JournalEntry& entry, std::int64_t where);

    // Tests: moves the entry's last change `seconds` into the past.
    void age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds);

    // Drops settled entries that are old enough (kMaxAge and kMinPrunePasses)
    // and, beyond kMaxEntries, the oldest settled ones. `count_pass` counts
    // this call as a housekeeping pass.
    void prune(std::int64_t now, bool count_pass = false);

    // Entries from an earlier version's file, printed and their "done" owed;
    // one the journal already holds is left as it is. Busy when the file
    // stayed locked: nothing is imported then. Applied only when the file
    // holds them all.
    Transition import_printed(const std::vector<JournalEntry>& entries);

private:
    Transition transition(const JournalEntry& claim, JournalState state, const std::string& request_id,
                          const std::string& printed_at, Deadline deadline = {});
    // Runs `attempt(last)` under the journal's lock until it gives an answer
    // (nothing: it met another copy's lock and changed nothing) or lock_wait()
    // (or `deadline`) has passed; `last` tells the try that must answer. The
    // lock is let go between tries: no thread waits on another copy while
    // holding it. Nothing when the lock itself could not be had by `deadline`.
    template <typename T>
    std::optional<T> with_retries(const std::function<std::optional<T>(bool last)>& attempt, Deadline deadline = {});
    StoreRead<std::optional<JournalEntry>> read_with_retries(const std::string& service, const std::string& id);
    StoreRead<std::vector<JournalEntry>> select_with_retries(const std::string& service,
                                                             const std::vector<JournalState>& states);
    ClaimOutcome claim_once(const std::string& service, const std::string& id, const std::string& printer,
                            std::chrono::seconds stale_after, std::int64_t now, std::optional<std::int64_t> pull_mark);
    bool claim_is_gone(const JournalEntry& entry, std::chrono::seconds stale_after, std::int64_t now) const;
    std::optional<ClaimOutcome> classify(const std::optional<JournalEntry>& current, std::chrono::seconds stale_after,
                                         std::int64_t now, std::optional<std::int64_t> pull_mark) const;
    void prune_locked(std::int64_t now, bool count_pass);

    // Holds the journal's lock; what the store had to say is logged once the
    // lock is let go, never under it. With a deadline: not held when the lock
    // could not be had by then (owns()).
    class Locked {
    public:
        explicit Locked(const JobJournal& journal);
        Locked(const JobJournal& journal, std::chrono::steady_clock::time_point deadline);
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        bool owns() const { return lock_.owns_lock(); }

    private:
        const JobJournal& journal_;
        std::unique_lock<std::timed_mutex> lock_;
    };

    const ProcessIdentity self_;
    const std::function<bool(const ProcessIdentity&)> alive_;
    mutable std::timed_mutex mutex_;
    JournalStore store_;
    std::optional<std::chrono::steady_clock::time_point> last_prune_;
    std::set<std::string> running_;
    std::set<std::pair<std::string, std::int64_t>> told_;  // claim, where
    std::uint64_t claims_made_ = 0;
};

// The process-wide journal for the configuration at `config_path`: opened once
// (importing an earlier version's file, pending_reports.h), then kept for the
// whole run. Another path (tests) replaces it. `lock_wait` as set_lock_wait().
std::shared_ptr<JobJournal> journal_for(const std::string& config_path,
                                        std::chrono::milliseconds lock_wait = JobJournal::kDefaultLockWait);

}  // namespace mirevale::jobs
