// Where the job journal keeps its entries: one SQLite file beside config.json
// (mode 0600), shared by every copy of the program on that configuration. It
// uses a rollback journal rather than WAL: WAL's index is a memory-mapped
// file, and a page of it that cannot be backed (a full disk, a folder made
// read-only) ends the program with SIGBUS; a rollback journal's failures are
// plain I/O errors.
//
// This layer knows files, locks and schemas, not what a state means (that is
// journal.h's). A lock is never a damage: an operation that meets another
// copy's lock past lock_wait() says busy and changes nothing. Only a disk that
// refuses writes (read-only, full, an I/O error) makes the run keep its
// entries in memory; the store tries the file again at every housekeeping()
// and says so when it can. A file that is not a journal of this program
// (garbage, truncated, another schema, unreadable) is set aside as
// job-journal.db.damaged-<time> and a fresh journal starts. A journal written
// by a newer version is only read, never changed; one of an earlier version
// whose upgrade the disk refuses is read from an upgraded copy in memory
// until the disk takes the upgrade. A journal this user may read but not
// write (another user's, left by a run under sudo) is never set aside: it is
// only read, as a guard, until it is given back.
//
// Not thread-safe: the journal that owns it serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process_identity.h"

struct sqlite3;

namespace mirevale::jobs {

inline constexpr std::string_view kJournalFileName = "job-journal.db";

inline constexpr std::int64_t kToldInLog = 1;
inline constexpr std::int64_t kToldOnPage = 2;

// release_unconfirmed: an earlier version's entry that cannot say whether its
// release went out (the first version wrote none; a later one wrote
// "released" before sending it): only the spooler can settle it.
// unknown: a state written by another version; such an entry is never free.
enum class JournalState {
    claimed,
    submitted,
    released,
    release_unconfirmed,
    printed,
    reported,
    withdrawn,
    failed,
    unknown
};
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
    // Not zero for an entry whose outcome can never be known (a print the
    // spooler cannot be asked about): the bits of where that has been told
    // (kToldInLog, kToldOnPage). Its state stays as it was: it is never free.
    std::int64_t unknowable = 0;

    // Claimed, submitted or released (confirmed or not): whether anything
    // printed is not known yet.
    bool unsettled() const {
        return state == JournalState::claimed || state == JournalState::submitted ||
               state == JournalState::released || state == JournalState::release_unconfirmed;
    }
};

// What a read found. `busy`: the file could not be read (another copy's lock
// outlasted the wait, or the read failed); `value` then says nothing.
template <typename T>
struct StoreRead {
    T value{};
    bool busy = false;
};

// A journal this user may read but not write: whose it is, and the log's
// line about it, word for word (the page's red box says the same).
struct JournalOwnerNotice {
    std::string path;
    std::string owner;
    std::string message;
};

// How a write to the store ended: in the file or, where the disk refuses
// writes, in this run's memory (kept); or not at all, for a lock (busy).
enum class StoreWrite { kept, busy };

class JournalStore {
public:
    using Key = std::pair<std::string, std::string>;  // service, id

    // The schema this version writes (PRAGMA user_version).
    static constexpr int kSchemaVersion = 3;

    // Opens (or creates) the file at `path`.
    JournalStore(std::string path, std::chrono::milliseconds lock_wait);
    ~JournalStore();
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;

    const std::string& path() const { return path_; }
    // False while writes go to memory only (a disk that refuses them, or a
    // journal of a newer version).
    bool durable() const { return durable_; }
    void set_lock_wait(std::chrono::milliseconds wait);
    // While the file is another user's and only read: what the log said of
    // it. Nothing once it is given back.
    const std::optional<JournalOwnerNotice>& owner_notice() const { return owner_notice_; }
    // How long SQLite itself waits for another copy's lock (lock_wait() until
    // set): the journal that owns the store sets none and waits on its own,
    // without holding its lock.
    void set_sqlite_wait(std::chrono::milliseconds wait);
    std::chrono::milliseconds lock_wait() const { return lock_wait_; }

    // What the store has to say in the log, taken once: the journal says it
    // after letting go of its lock, never under it.
    std::vector<std::string> take_notices() const { return std::exchange(notices_, {}); }
    void say(std::string line) { notices_.push_back(std::move(line)); }

    // Tries a store kept in memory on the disk again, or writes what met a
    // lock; says so in the log when the file can be written again.
    void retry_file();

    // Whether the file's schema is checked (its opening may have met a lock):
    // checks it now. False: still locked.
    bool ready();

    // The entry of (service, id), this run's memory first.
    StoreRead<std::optional<JournalEntry>> read(const std::string& service, const std::string& id);
    // The entries of `service` (of every service when it is empty) in
    // `states`, this run's memory laid over the file's, oldest change first.
    StoreRead<std::vector<JournalEntry>> select(const std::string& service, const std::vector<JournalState>& states);
    // The entry whose current claim is `claim`, and whether this run's memory
    // holds a newer claim of its job.
    StoreRead<std::optional<JournalEntry>> find_claim(const std::string& claim);
    // The file's count of reports taken so far, or this run's when higher.
    StoreRead<std::int64_t> report_count();

    // What a claim found and did.
    struct ClaimWrite {
        StoreWrite write = StoreWrite::busy;
        std::optional<JournalEntry> found;  // the job's entry before the claim
        bool inserted = false;
    };
    // Under the file's write lock, so that two copies can never both see a
    // job free: reads the job's entry and writes `fresh` when `free(entry)`
    // says the entry does not hold the job back.
    ClaimWrite claim_if(const JournalEntry& fresh,
                        const std::function<bool(const std::optional<JournalEntry>&)>& free);

    // Moves the entry of `claim` to `next`, only while its claim is still
    // `claim.claim` and its state one of `from`. A report takes the next
    // report count. `changed`: whether the entry moved.
    StoreWrite update(const JournalEntry& claim, JournalEntry& next, const std::vector<JournalState>& from,
                      bool& changed);
    // Marks the entry of `claim` (`claim` as it is now) as one whose outcome
    // can never be known, and `told` as told; only while its claim is still
    // `claim.claim`.
    StoreWrite mark_unknowable(const JournalEntry& claim, std::int64_t told);
    // Keeps `entry` in this run's memory: it wins over the file until written.
    void remember(const JournalEntry& entry);

    // Entries from a file of an earlier version, each written unless the
    // journal holds its job already. Busy at the first lock: nothing is
    // written then, and the caller tries again at the next start.
    StoreWrite insert_missing(const std::vector<JournalEntry>& entries, bool& all_in_file);

    // Drops settled entries older than `oldest` by the clock and
    // `min_passes` housekeeping passes, and beyond `max_entries` the oldest
    // settled ones. `count_pass` counts this call as a pass.
    void prune(std::int64_t oldest, std::int64_t min_passes, std::size_t max_entries, bool count_pass);

    // Tests: moves the entry's last change `seconds` into the past.
    void age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds);

private:
    enum class Refusal { none, disk, newer_version, not_ours };
    struct Schema;
    bool open_database();
    void close_database();
    bool set_aside(const std::string& why);
    int read_schema(Schema& schema, std::string& error);
    bool check_and_migrate(std::string& damage);
    bool open_read_only(int version);
    static bool known_shape(const Schema& schema);
    bool guard_from_upgraded_copy(int code, const std::string& why);
    sqlite3* upgraded_copy(int& version);
    bool readable_as_guard();
    bool open_as_guard();
    bool still_not_ours() const;
    int leave_wal(std::string& error);
    static const char* refusal_meaning(int code);
    void lost_durability(const std::string& why, int code);
    bool try_durable_again();
    bool flush_memory();
    int begin(std::string& error);
    int write_row(const JournalEntry& entry);
    std::optional<JournalEntry> row_of(const Key& key, int& rc);

    const std::string path_;
    sqlite3* db_ = nullptr;
    bool durable_ = true;
    bool schema_ready_ = false;
    bool retrying_ = false;
    bool wal_left_ = true;   // the file is in rollback journal mode
    bool wal_told_ = false;  // that it is not yet has been said
    Refusal refusal_ = Refusal::none;
    std::chrono::milliseconds lock_wait_;
    std::chrono::milliseconds sqlite_wait_ = lock_wait_;
    bool lock_told_ = false;
    // Entries whose latest state this run could not write: they win over the file.
    std::map<Key, JournalEntry> memory_;
    std::int64_t memory_report_seq_ = 0;
    // Per entry in memory: its updated_at when first seen so, and the pass count then.
    std::map<Key, std::pair<std::int64_t, std::int64_t>> memory_changed_at_;
    std::int64_t memory_passes_ = 0;
    mutable std::vector<std::string> notices_;
    std::optional<JournalOwnerNotice> owner_notice_;
};

// job-journal.db in the folder of `config_path`.
std::string journal_path(std::string_view config_path);

}  // namespace mirevale::jobs
