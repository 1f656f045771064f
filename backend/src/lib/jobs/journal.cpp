/*
 * Keeps one journal entry per service and job id, so that a job is claimed before its print step
 * and moved through its states once, even across several copies of the program and restarts. Every
 * store access runs under Locked, which takes the process-wide mutex and prints the store's queued
 * notices only after releasing it. with_retries repeats an attempt while the store answers busy,
 * pausing without the lock. classify decides from an entry whether a job may be claimed, and
 * transition moves a held claim to a new state only from the states that predecessors allows.
 * running_, told_, last_prune_ and claims_made_ are per-process state shared by these methods
 * under the same mutex.
 */
#include "jobs/journal.h"

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>

#include "config/output.h"
#include "jobs/pending_reports.h"
#include "support/time.h"

namespace mirevale::jobs {

namespace {

// The states each transition may leave: no late or thawed step moves an entry
// back ("reported" never to "printed" or "submitted", "printed" never to
// "withdrawn").
std::vector<JournalState> predecessors(JournalState next) {
    switch (next) {
        case JournalState::submitted:
            // From released too: a release that never reached the spooler.
            return {JournalState::claimed, JournalState::submitted, JournalState::released,
                    JournalState::release_unconfirmed};
        case JournalState::released:
            // From withdrawn: a held job that a print tool handed in after its
            // claim was settled as never submitted, released as the order's
            // only print.
            return {JournalState::claimed, JournalState::submitted, JournalState::released,
                    JournalState::release_unconfirmed, JournalState::withdrawn};
        case JournalState::printed:
        case JournalState::withdrawn:
        case JournalState::failed:
            return {JournalState::claimed, JournalState::submitted, JournalState::released,
                    JournalState::release_unconfirmed};
        // "reported" follows only "printed", and no list below contains "reported", so a reported
        // entry is never moved again.
        case JournalState::reported:
            return {JournalState::printed};
        // An empty list makes transition answer refused, since no current state can be found in
        // it; these states are never reached through transition.
        case JournalState::claimed:
        case JournalState::release_unconfirmed:  // only ever migrated to
        case JournalState::unknown:
            break;
    }
    return {};
}

// A short, stable digest of a process's start text, carried in its claim
// tokens: the spooler job's title then names its maker by pid and start, and
// a pid reused by another process is not taken for the maker.
std::string start_digest(const std::string& start) {
    // The 32-bit hash is written as eight hex digits, lowest nibble first, so the digest is always
    // eight characters; claim_maker_runs relies on that fixed width.
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (const unsigned char c : start) h = (h ^ c) * 16777619u;
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i, h >>= 4) hex += digits[h & 0xF];
    return hex;
}

// "<pid>-s<start digest>-<serial>-<random>"; tokens of earlier versions have
// no start digest ("<pid>-<serial>-<random>").
std::string new_claim_token(const ProcessIdentity& self, std::uint64_t serial) {
    // One generator per thread, seeded once; the 64-bit draw becomes sixteen hex digits, lowest
    // nibble first. The serial comes from claims_made_, so two tokens of one journal differ even
    // if the draws collide.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::uint64_t r = random();
    std::string hex;
    for (int i = 0; i < 16; ++i, r >>= 4) hex += digits[r & 0xF];
    return std::to_string(self.pid) + "-s" + start_digest(self.start) + "-" + std::to_string(serial) + "-" + hex;
}

// The pid a claim token starts with, or 0 ("imported", or not a token).
std::int64_t token_pid(const std::string& claim) {
    std::int64_t pid = 0;
    std::size_t i = 0;
    // At most ten leading digits are read. "4711-s…" gives 4711; "imported" gives 0 (no digit);
    // "12345678901-…" gives 0, because the eleventh character is a digit, not '-'.
    for (; i < claim.size() && i < 10 && std::isdigit(static_cast<unsigned char>(claim[i])); ++i) {
        pid = pid * 10 + (claim[i] - '0');
    }
    return i > 0 && i < claim.size() && claim[i] == '-' ? pid : 0;
}

// Whether the process that made `claim` still runs: its pid exists and, when
// the token names its start, started then. A token of an earlier version
// names none: its pid alone answers.
bool claim_maker_runs(const std::string& claim) {
    const std::int64_t pid = token_pid(claim);
    if (pid <= 0) return false;
    const std::string start = process_start_of(pid);
    // No start text for the pid means no such process now, so the maker is taken as gone.
    if (start.empty()) return false;
    const std::size_t dash = claim.find('-');
    // For "4711-sabcdef01-7-…" the dash is at 4, claim[5] is 's' and claim[14] is '-', so the
    // eight digest digits at 6 to 13 are compared with the digest of the pid's present start.
    // Tokens lacking 's' there are judged by the pid alone.
    if (dash + 10 < claim.size() && claim[dash + 1] == 's' && claim[dash + 10] == '-') {
        return claim.compare(dash + 2, 8, start_digest(start)) == 0;
    }
    return true;
}

// Returned by to_settle and owed when every try of their read found the store busy.
const Error kBusy{"the job journal could not be read (locked by another copy of the program); the next poll tries "
                  "again"};

}  // namespace

JobJournal::Locked::Locked(const JobJournal& journal) : journal_(journal), lock_(journal.mutex_) {}

// Waits for the mutex no later than the deadline; owns() tells whether it was had, and
// with_retries gives up when it was not.
JobJournal::Locked::Locked(const JobJournal& journal, std::chrono::steady_clock::time_point deadline)
    : journal_(journal), lock_(journal.mutex_, deadline) {}

JobJournal::Locked::~Locked() {
    if (!lock_.owns_lock()) return;
    // Notices are taken while still locked, then printed after unlocking, so no logging happens
    // under the journal's mutex. A lock never had takes and prints nothing.
    std::vector<std::string> notices = journal_.store_.take_notices();
    lock_.unlock();
    for (const std::string& line : notices) print_and_log(line);
}

JobJournal::JobJournal(std::string path, ProcessIdentity self, std::function<bool(const ProcessIdentity&)> alive,
                       std::chrono::milliseconds lock_wait)
    : self_(std::move(self)), alive_(std::move(alive)), store_(std::move(path), lock_wait) {
    // What opening the file found; no lock is held yet.
    for (const std::string& line : store_.take_notices()) print_and_log(line);
    // The store itself does not wait on a locked SQLite file; waiting is done by the pauses of
    // with_retries, outside the journal's mutex.
    store_.set_sqlite_wait(std::chrono::milliseconds(0));
}

template <typename T>
std::optional<T> JobJournal::with_retries(const std::function<std::optional<T>(bool last)>& attempt,
                                          Deadline deadline) {
    // attempt returns nothing to ask for another try; `last` tells it this try is the final one,
    // so it can turn busy into an answer. The budget is the lock wait from now, cut to the
    // deadline when one is given.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point until = start + lock_wait();
    if (deadline) until = std::min(until, *deadline);
    // Pauses double from 1 ms up to 50 ms. With a 100 ms wait and instant attempts, tries run at
    // 0, 1, 3, 7, 15, 31 and 63 ms; the one at 63 ms is last because a 50 ms pause would pass 100
    // ms.
    for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        const bool last = std::chrono::steady_clock::now() + pause >= until;
        {
            std::optional<Locked> lock;
            if (deadline) {
                lock.emplace(*this, *deadline);
            } else {
                lock.emplace(*this);
            }
            // The mutex could not be had before the deadline: no attempt is made and the caller
            // sees no answer.
            if (!lock->owns()) return std::nullopt;
            if (std::optional<T> answer = attempt(last)) return answer;
            if (last) return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
    }
}

bool JobJournal::durable() const {
    const Locked lock(*this);
    return store_.durable();
}

std::optional<JournalOwnerNotice> JobJournal::owner_notice() const {
    const Locked lock(*this);
    return store_.owner_notice();
}

void JobJournal::set_lock_wait(std::chrono::milliseconds wait) {
    const Locked lock(*this);
    store_.set_lock_wait(wait);
}

std::chrono::milliseconds JobJournal::lock_wait() const {
    const Locked lock(*this);
    return store_.lock_wait();
}

void JobJournal::housekeeping(std::int64_t now) {
    const Locked lock(*this);
    // Retried on every call; only the pruning below is spaced out.
    store_.retry_file();
    const auto steady = std::chrono::steady_clock::now();
    if (last_prune_ && steady - *last_prune_ < kPruneEvery) return;
    // The first pass of a run prunes without counting: starts are no measure
    // of time; an hour of running is.
    const bool count_pass = last_prune_.has_value();
    // Pruning runs at most once per kPruneEvery of steady time, whatever the wall clock does.
    last_prune_ = steady;
    prune_locked(now, count_pass);
}

void JobJournal::prune(std::int64_t now, bool count_pass) {
    const Locked lock(*this);
    prune_locked(now, count_pass);
}

// The caller must hold the lock, as housekeeping and prune do; entries older than now minus
// kMaxAge are offered to the store's pruning.
void JobJournal::prune_locked(std::int64_t now, bool count_pass) {
    store_.prune(now - kMaxAge.count(), kMinPrunePasses, kMaxEntries, count_pass);
}

bool JobJournal::claim_is_gone(const JournalEntry& entry, std::chrono::seconds stale_after, std::int64_t now) const {
    // Own claims are judged by running_ alone: a claim of this process whose step is not running
    // is gone, however fresh. Another process's claim is gone once older than stale_after or when
    // its owner is not alive; with stale_after 300, claimed at 1000 and now 1301, it is gone even
    // if the owner runs.
    if (entry.owner == self_) return running_.count(entry.claim) == 0;
    if (now - entry.claimed_at > stale_after.count()) return true;
    return !alive_(entry.owner);
}

// Why the entry keeps the job from being claimed, or nothing when it is free.
std::optional<ClaimOutcome> JobJournal::classify(const std::optional<JournalEntry>& current,
                                                 std::chrono::seconds stale_after, std::int64_t now,
                                                 std::optional<std::int64_t> pull_mark) const {
    if (!current) return std::nullopt;
    switch (current->state) {
        case JournalState::printed:
            return ClaimOutcome{ClaimOutcome::Kind::printed, *current};
        case JournalState::reported:
            // Taken after the pull began: the list may predate the report.
            if (!pull_mark || current->reported_seq > *pull_mark) {
                return ClaimOutcome{ClaimOutcome::Kind::printed, *current};
            }
            break;
        case JournalState::claimed:
        case JournalState::submitted:
        case JournalState::released:
        case JournalState::release_unconfirmed:
            if (claim_is_gone(*current, stale_after, now)) return ClaimOutcome{ClaimOutcome::Kind::unsettled, *current};
            return ClaimOutcome{ClaimOutcome::Kind::in_progress, *current};
        case JournalState::unknown:
            return ClaimOutcome{ClaimOutcome::Kind::unreadable, *current};
        // A withdrawn or failed entry leaves the job free, so it can be claimed and printed again.
        case JournalState::withdrawn:
        case JournalState::failed:
            break;
    }
    return std::nullopt;
}

std::optional<std::int64_t> JobJournal::pull_mark() {
    // The outer optional asks with_retries for another try; an empty inner value, given on the
    // final busy try, means no mark, which classify reads as counting every reported entry as
    // printed.
    const std::optional<std::optional<std::int64_t>> mark =
        with_retries<std::optional<std::int64_t>>([&](bool last) -> std::optional<std::optional<std::int64_t>> {
            const StoreRead<std::int64_t> count = store_.report_count();
            if (!count.busy) return std::optional<std::int64_t>(count.value);
            if (last) return std::optional<std::int64_t>();
            return std::nullopt;
        });
    return mark ? *mark : std::nullopt;
}

// The read-only counterpart of claim: the same classification, but nothing is written, and a free
// job stays unclaimed.
ClaimOutcome JobJournal::look_up(const std::string& service, const std::string& id, std::chrono::seconds stale_after,
                                 std::int64_t now, std::optional<std::int64_t> pull_mark) {
    const std::optional<ClaimOutcome> found = with_retries<ClaimOutcome>([&](bool last) -> std::optional<ClaimOutcome> {
        const StoreRead<std::optional<JournalEntry>> current = store_.read(canonical_service(service), id);
        if (current.busy) {
            if (last) return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
            return std::nullopt;
        }
        std::optional<ClaimOutcome> taken = classify(current.value, stale_after, now, pull_mark);
        return taken ? *taken : ClaimOutcome{ClaimOutcome::Kind::free, {}};
    });
    return found ? *found : ClaimOutcome{ClaimOutcome::Kind::busy, {}};
}

ClaimOutcome JobJournal::claim(const std::string& service_address, const std::string& id, const std::string& printer,
                               std::chrono::seconds stale_after, std::int64_t now,
                               std::optional<std::int64_t> pull_mark) {
    const std::optional<ClaimOutcome> outcome = with_retries<ClaimOutcome>([&](bool last) -> std::optional<ClaimOutcome> {
        ClaimOutcome out = claim_once(service_address, id, printer, stale_after, now, pull_mark);
        if (out.kind == ClaimOutcome::Kind::busy && !last) return std::nullopt;
        return out;
    });
    return outcome ? *outcome : ClaimOutcome{ClaimOutcome::Kind::busy, {}};
}

ClaimOutcome JobJournal::claim_once(const std::string& service_address, const std::string& id,
                                    const std::string& printer, std::chrono::seconds stale_after, std::int64_t now,
                                    std::optional<std::int64_t> pull_mark) {
    // A new token is made on each try, so claims_made_ grows even for tries that write nothing.
    JournalEntry fresh;
    fresh.service = canonical_service(service_address);
    fresh.id = id;
    fresh.state = JournalState::claimed;
    fresh.claim = new_claim_token(self_, ++claims_made_);
    fresh.owner = self_;
    fresh.claimed_at = now;
    fresh.printer = printer;
    fresh.updated_at = now;
    std::optional<ClaimOutcome> taken;
    // The store writes the fresh entry only when the check returns true, that is when classify
    // finds nothing that blocks; the blocking outcome is kept in `taken` and returned instead.
    const JournalStore::ClaimWrite written = store_.claim_if(fresh, [&](const std::optional<JournalEntry>& current) {
        taken = classify(current, stale_after, now, pull_mark);
        return !taken;
    });
    if (written.write == StoreWrite::busy) return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
    if (taken) return *taken;
    return {ClaimOutcome::Kind::claimed, fresh};
}

bool JobJournal::first_time_told(const JournalEntry& entry, std::int64_t where) {
    const Locked lock(*this);
    // Told once per claim within this run first; the bit `where` in the stored entry's unknowable
    // mask then keeps it told across runs.
    if (!told_.emplace(entry.claim, where).second) return false;
    // When the stored entry cannot be consulted, the answer leans towards telling rather than
    // staying silent.
    if (!store_.ready()) return true;
    const StoreRead<std::optional<JournalEntry>> current = store_.read(entry.service, entry.id);
    // Unreadable now: told, as it may never have been.
    if (current.busy || !current.value || current.value->claim != entry.claim) return true;
    if ((current.value->unknowable & where) != 0) return false;
    store_.mark_unknowable(*current.value, where);
    return true;
}

Transition JobJournal::transition(const JournalEntry& claim, JournalState state, const std::string& request_id,
                                  const std::string& printed_at, Deadline deadline) {
    const std::optional<Transition> done = with_retries<Transition>(
        [&](bool last) -> std::optional<Transition> {
            // A print is past undoing: when the journal cannot take it now,
            // this run keeps it and writes it once the lock gives way.
            auto locked_out = [&](const JournalEntry& next, bool wrote) -> std::optional<Transition> {
                if (!last) return std::nullopt;
                if (state == JournalState::printed) {
                    store_.remember(next);
                    store_.say("⚠️ The job journal stayed locked by another copy of the program; job " + claim.id +
                               " was not recorded as printed yet: this run remembers it and writes it at the next "
                               "poll");
                    return Transition{Transition::Result::applied};
                }
                // Not committed: the step it protects does not go ahead, and
                // the next poll settles the entry.
                if (wrote) {
                    store_.say("⚠️ The job journal stayed locked by another copy of the program; job " + claim.id +
                               " was not recorded as " + std::string(journal_state_text(state)));
                }
                return Transition{Transition::Result::busy};
            };
            // This first entry is built from the caller's claim only so that locked_out has
            // something to remember before the stored entry could be read.
            JournalEntry next = claim;
            next.state = state;
            if (!request_id.empty()) next.request_id = request_id;
            if (!printed_at.empty()) next.printed_at = printed_at;
            next.updated_at = unix_seconds_now();
            if (!store_.ready()) return locked_out(next, false);
            const std::vector<JournalState> from = predecessors(state);
            const StoreRead<std::optional<JournalEntry>> current = store_.read(claim.service, claim.id);
            if (current.busy) return locked_out(next, false);
            // The token is compared, not just the id: a job claimed anew carries another token,
            // and the old claim must not move it.
            if (!current.value || current.value->claim != claim.claim) return Transition{Transition::Result::not_ours};
            if (std::find(from.begin(), from.end(), current.value->state) == from.end()) {
                return Transition{Transition::Result::refused};
            }
            // Rebuilt from the stored entry so that fields written meanwhile, such as an earlier
            // request id, are kept.
            next = *current.value;
            next.state = state;
            if (!request_id.empty()) next.request_id = request_id;
            if (!printed_at.empty()) next.printed_at = printed_at;
            next.updated_at = unix_seconds_now();
            bool changed = false;
            // The write repeats the predecessor check; `changed` stays false when the entry moved
            // on between the read and the write.
            if (store_.update(claim, next, from, changed) == StoreWrite::busy) return locked_out(next, true);
            // Moved on between the read and the write: another copy took the claim.
            return Transition{changed ? Transition::Result::applied : Transition::Result::not_ours};
        },
        deadline);
    return done ? *done : Transition{Transition::Result::busy};
}

Transition JobJournal::submitted(const JournalEntry& claim, const std::string& request_id, Deadline deadline) {
    return transition(claim, JournalState::submitted, request_id, {}, deadline);
}
Transition JobJournal::record_release(const JournalEntry& claim, const std::string& request_id, Deadline deadline) {
    return transition(claim, JournalState::released, request_id, {}, deadline);
}
// No deadline here: the print has happened, and locked_out keeps it in memory if the store stays
// locked.
Transition JobJournal::printed(const JournalEntry& claim, const std::string& printed_at) {
    return transition(claim, JournalState::printed, {}, printed_at);
}
Transition JobJournal::withdrawn(const JournalEntry& claim) { return transition(claim, JournalState::withdrawn, {}, {}); }
Transition JobJournal::failed(const JournalEntry& claim) { return transition(claim, JournalState::failed, {}, {}); }

// Looked up by service and id, not by a claim token, because the report is sent without one; only
// a "printed" entry may become "reported".
Transition JobJournal::reported(const std::string& service, const std::string& id) {
    const StoreRead<std::optional<JournalEntry>> current = read_with_retries(canonical_service(service), id);
    if (current.busy) return {Transition::Result::busy};
    if (!current.value) return {Transition::Result::not_ours};
    if (current.value->state != JournalState::printed) return {Transition::Result::refused};
    return transition(*current.value, JournalState::reported, {}, {});
}

void JobJournal::step_started(const std::string& claim) {
    const Locked lock(*this);
    // running_ is what claim_is_gone consults for this process's claims; step_finished must follow
    // every step_started, or the claim never counts as gone in this run.
    running_.insert(claim);
}
void JobJournal::step_finished(const std::string& claim) {
    const Locked lock(*this);
    running_.erase(claim);
}
bool JobJournal::step_running(const std::string& claim) const {
    const Locked lock(*this);
    return running_.count(claim) != 0;
}

StoreRead<std::optional<JournalEntry>> JobJournal::read_with_retries(const std::string& service,
                                                                     const std::string& id) {
    using Read = StoreRead<std::optional<JournalEntry>>;
    const std::optional<Read> found = with_retries<Read>([&](bool last) -> std::optional<Read> {
        Read read = store_.read(service, id);
        if (read.busy && !last) return std::nullopt;
        return read;
    });
    // When the final try is busy too, the answer is no entry flagged busy, never a plain absence.
    return found ? *found : Read{std::nullopt, true};
}

std::optional<JournalEntry> JobJournal::find(const std::string& service, const std::string& id) {
    return read_with_retries(canonical_service(service), id).value;
}

Result<std::optional<JournalEntry>> JobJournal::find_claim(const std::string& claim) {
    using Read = StoreRead<std::optional<JournalEntry>>;
    const std::optional<Read> read = with_retries<Read>([&](bool last) -> std::optional<Read> {
        Read r = store_.find_claim(claim);
        if (r.busy && !last) return std::nullopt;
        return r;
    });
    // The store read above ran under its own locks; this one is needed only to consult running_.
    const Locked lock(*this);
    const Read found = read ? *read : Read{std::nullopt, true};
    if (found.busy) return Error{"the job journal cannot be read"};
    if (!found.value) {
        // Not in the journal: settled and claimed anew since, or a claim whose
        // commit has not landed yet (its maker frozen or slow). Only a maker
        // that is gone shows it to be the former.
        if (running_.count(claim) != 0 || (token_pid(claim) != self_.pid && claim_maker_runs(claim))) {
            return Error{"claim " + claim + " is not in the journal yet and its maker still runs"};
        }
    }
    return found.value;
}

StoreRead<std::vector<JournalEntry>> JobJournal::select_with_retries(const std::string& service,
                                                                     const std::vector<JournalState>& states) {
    using Read = StoreRead<std::vector<JournalEntry>>;
    const std::optional<Read> found = with_retries<Read>([&](bool last) -> std::optional<Read> {
        Read read = store_.select(service, states);
        if (read.busy && !last) return std::nullopt;
        return read;
    });
    return found ? *found : Read{{}, true};
}

Result<std::vector<JournalEntry>> JobJournal::to_settle(std::chrono::seconds stale_after, std::int64_t now) {
    StoreRead<std::vector<JournalEntry>> entries = select_with_retries(
        {}, {JournalState::claimed, JournalState::submitted, JournalState::released, JournalState::release_unconfirmed});
    if (entries.busy) return kBusy;
    const Locked lock(*this);
    // Claims still running or held by a live owner within stale_after are left out; running_ is
    // read under the lock taken above.
    std::erase_if(entries.value, [&](const JournalEntry& e) { return !claim_is_gone(e, stale_after, now); });
    return std::move(entries.value);
}

Result<std::vector<JournalEntry>> JobJournal::owed(const std::string& service) {
    // Entries still "printed" are those whose "done" report has not been recorded as delivered.
    StoreRead<std::vector<JournalEntry>> entries = select_with_retries(canonical_service(service), {JournalState::printed});
    if (entries.busy) return kBusy;
    return std::move(entries.value);
}

void JobJournal::age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds) {
    const Locked lock(*this);
    store_.age_for_testing(canonical_service(service), id, seconds);
}

Transition JobJournal::import_printed(const std::vector<JournalEntry>& entries) {
    const std::optional<Transition> done = with_retries<Transition>([&](bool last) -> std::optional<Transition> {
        bool all_in_file = false;
        if (store_.insert_missing(entries, all_in_file) == StoreWrite::busy) {
            if (!last) return std::nullopt;
            return Transition{Transition::Result::busy};
        }
        // Kept only in memory (a disk that refuses writes) is not for good.
        return Transition{all_in_file && store_.durable() ? Transition::Result::applied : Transition::Result::refused};
    });
    return done ? *done : Transition{Transition::Result::busy};
}

// One journal per process for the most recent path: a call with another path builds a new journal
// and replaces the held one. A journal found again only gets the new lock wait.
std::shared_ptr<JobJournal> journal_for(const std::string& config_path, std::chrono::milliseconds lock_wait) {
    static std::mutex mutex;
    static std::shared_ptr<JobJournal> current;
    const std::string path = journal_path(config_path);
    // Only the pointer is guarded: the journal's own lock, and the file's
    // waits, are never taken under this one.
    std::shared_ptr<JobJournal> found;
    {
        std::lock_guard lock(mutex);
        if (current && current->path() == path) found = current;
    }
    if (found) {
        found->set_lock_wait(lock_wait);
        return found;
    }
    // Building, importing and housekeeping run outside the pointer's mutex, so a slow file never
    // blocks other callers of journal_for.
    auto journal = std::make_shared<JobJournal>(path, current_process_identity(), process_alive, lock_wait);
    // Importing twice (two threads opening at once) is harmless: an entry the
    // journal holds already is left as it is.
    import_pending_reports(*journal, config_path);
    journal->housekeeping(unix_seconds_now());
    std::lock_guard lock(mutex);
    // Another thread opened the same file meanwhile: one journal for the run.
    if (current && current->path() == path) return current;
    current = journal;
    return current;
}

}  // namespace mirevale::jobs
