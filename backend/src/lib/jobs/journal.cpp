#include "jobs/journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

#include "jobs/output.h"
#include "jobs/pending_reports.h"

namespace mirevale::jobs {

namespace {

using Key = std::pair<std::string, std::string>;

constexpr int kBusyTimeoutMs = 5'000;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS jobs (
  service     TEXT NOT NULL,
  job_id      TEXT NOT NULL,
  state       TEXT NOT NULL,
  claim       TEXT NOT NULL,
  owner_pid   INTEGER NOT NULL,
  owner_start TEXT NOT NULL,
  claimed_at  INTEGER NOT NULL,
  printer     TEXT NOT NULL,
  request_id  TEXT NOT NULL,
  printed_at  TEXT NOT NULL,
  updated_at  INTEGER NOT NULL,
  PRIMARY KEY (service, job_id)
);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (service, state);
CREATE INDEX IF NOT EXISTS jobs_by_age ON jobs (updated_at);
)";

constexpr const char* kColumns =
    "service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, request_id, printed_at, updated_at";

std::optional<JournalState> state_from_text(std::string_view text) {
    for (JournalState s : {JournalState::claimed, JournalState::submitted, JournalState::released, JournalState::printed,
                           JournalState::reported, JournalState::withdrawn, JournalState::failed}) {
        if (journal_state_text(s) == text) return s;
    }
    return std::nullopt;
}

// One prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    Statement& text(int i, const std::string& value) {
        if (ok()) rc_ = sqlite3_bind_text(stmt_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int i, std::int64_t value) {
        if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return ok() ? sqlite3_step(stmt_) : rc_; }
    std::string column_text(int i) const {
        const unsigned char* t = sqlite3_column_text(stmt_, i);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t),
                                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

std::optional<JournalEntry> entry_from_row(const Statement& s) {
    std::optional<JournalState> state = state_from_text(s.column_text(2));
    if (!state) return std::nullopt;
    JournalEntry e;
    e.service = s.column_text(0);
    e.id = s.column_text(1);
    e.state = *state;
    e.claim = s.column_text(3);
    e.owner.pid = s.column_int(4);
    e.owner.start = s.column_text(5);
    e.claimed_at = s.column_int(6);
    e.printer = s.column_text(7);
    e.request_id = s.column_text(8);
    e.printed_at = s.column_text(9);
    e.updated_at = s.column_int(10);
    return e;
}

std::string new_claim_token(const ProcessIdentity& self, std::uint64_t serial) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::uint64_t r = random();
    std::string hex;
    for (int i = 0; i < 16; ++i, r >>= 4) hex += digits[r & 0xF];
    return std::to_string(self.pid) + "-" + std::to_string(serial) + "-" + hex;
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        error = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return false;
    }
    return true;
}

}  // namespace

std::string_view journal_state_text(JournalState state) {
    switch (state) {
        case JournalState::claimed:
            return "claimed";
        case JournalState::submitted:
            return "submitted";
        case JournalState::released:
            return "released";
        case JournalState::printed:
            return "printed";
        case JournalState::reported:
            return "reported";
        case JournalState::withdrawn:
            return "withdrawn";
        case JournalState::failed:
            return "failed";
    }
    return "claimed";
}

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string journal_path(std::string_view config_path) {
    const std::size_t slash = config_path.find_last_of("/\\");
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : config_path.substr(0, slash + 1);
    return std::string(folder) + std::string(kJournalFileName);
}

JobJournal::JobJournal(std::string path, ProcessIdentity self, std::function<bool(const ProcessIdentity&)> alive)
    : path_(std::move(path)), self_(std::move(self)), alive_(std::move(alive)) {
    std::lock_guard lock(mutex_);
    open_database();
}

JobJournal::~JobJournal() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

bool JobJournal::open_database() {
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = nullptr;
        lost_durability(why);
        return false;
    }
    // Private to its owner, like config.json; the WAL and shared-memory files
    // SQLite makes beside it take the same permissions.
    std::error_code ec;
    std::filesystem::permissions(std::filesystem::u8path(path_),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    std::string error;
    // FULL: a commit is on the disk before the step it protects starts.
    if (!exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error) || !exec(db_, kSchema, error)) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        lost_durability(error);
        return false;
    }
    return true;
}

void JobJournal::lost_durability(const std::string& why) {
    if (!durable_) return;
    durable_ = false;
    print_and_log("⚠️ The job journal " + path_ + " cannot be written (" + why +
                  "); printing goes on and this run remembers its jobs in memory");
}

bool JobJournal::durable() const {
    std::lock_guard lock(mutex_);
    return durable_;
}

std::optional<JournalEntry> JobJournal::read_entry(const std::string& service, const std::string& id) {
    last_read_failed_ = false;
    if (auto it = memory_.find(Key{service, id}); it != memory_.end()) return it->second;
    if (db_ == nullptr) return std::nullopt;
    Statement s(db_, (std::string("SELECT ") + kColumns + " FROM jobs WHERE service = ?1 AND job_id = ?2").c_str());
    s.text(1, service).text(2, id);
    const int rc = s.step();
    if (rc == SQLITE_ROW) return entry_from_row(s);
    if (rc != SQLITE_DONE) last_read_failed_ = true;
    return std::nullopt;
}

bool JobJournal::write_entry(const JournalEntry& e) {
    const Key key{e.service, e.id};
    if (db_ != nullptr && durable_) {
        Statement s(db_, (std::string("INSERT OR REPLACE INTO jobs (") + kColumns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
                             .c_str());
        s.text(1, e.service)
            .text(2, e.id)
            .text(3, std::string(journal_state_text(e.state)))
            .text(4, e.claim)
            .integer(5, e.owner.pid)
            .text(6, e.owner.start)
            .integer(7, e.claimed_at)
            .text(8, e.printer)
            .text(9, e.request_id)
            .text(10, e.printed_at)
            .integer(11, e.updated_at);
        if (s.step() == SQLITE_DONE) {
            memory_.erase(key);
            return true;
        }
        lost_durability(s.error());
    }
    memory_[key] = e;
    return false;
}

bool JobJournal::claim_is_gone(const JournalEntry& entry, std::chrono::seconds stale_after, std::int64_t now) const {
    if (entry.owner == self_) return running_.count(entry.claim) == 0;
    if (now - entry.claimed_at > stale_after.count()) return true;
    return !alive_(entry.owner);
}

// Why the entry keeps the job from being claimed, or nothing when it is free.
std::optional<ClaimOutcome> JobJournal::classify(const std::optional<JournalEntry>& current,
                                                 std::chrono::seconds stale_after, std::int64_t now,
                                                 std::int64_t pulled_at) const {
    if (!current) return std::nullopt;
    switch (current->state) {
        case JournalState::printed:
            return ClaimOutcome{ClaimOutcome::Kind::printed, *current};
        case JournalState::reported:
            // Seconds are coarse: a report taken in the second the pull began
            // may have come after it.
            if (current->updated_at >= pulled_at - 1) return ClaimOutcome{ClaimOutcome::Kind::printed, *current};
            break;
        case JournalState::claimed:
        case JournalState::submitted:
        case JournalState::released:
            if (claim_is_gone(*current, stale_after, now)) return ClaimOutcome{ClaimOutcome::Kind::unsettled, *current};
            return ClaimOutcome{ClaimOutcome::Kind::in_progress, *current};
        case JournalState::withdrawn:
        case JournalState::failed:
            break;
    }
    return std::nullopt;
}

ClaimOutcome JobJournal::peek(const std::string& service, const std::string& id, std::chrono::seconds stale_after,
                              std::int64_t now, std::int64_t pulled_at) {
    std::lock_guard lock(mutex_);
    const std::optional<JournalEntry> current = read_entry(service, id);
    if (last_read_failed_) return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
    std::optional<ClaimOutcome> taken = classify(current, stale_after, now, pulled_at);
    return taken ? *taken : ClaimOutcome{ClaimOutcome::Kind::claimed, {}};
}

ClaimOutcome JobJournal::claim(const std::string& service, const std::string& id, const std::string& printer,
                               std::chrono::seconds stale_after, std::int64_t now, std::int64_t pulled_at) {
    std::lock_guard lock(mutex_);
    // BEGIN IMMEDIATE takes the write lock before reading, so two copies can
    // never both see the job free and both claim it.
    bool in_transaction = false;
    if (db_ != nullptr && durable_) {
        std::string error;
        if (exec(db_, "BEGIN IMMEDIATE", error)) {
            in_transaction = true;
        } else if (sqlite3_errcode(db_) == SQLITE_BUSY) {
            return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
        } else {
            lost_durability(error);
        }
    }
    auto finish = [&](ClaimOutcome outcome) {
        if (in_transaction) {
            std::string error;
            if (!exec(db_, "COMMIT", error)) {
                exec(db_, "ROLLBACK", error);
                if (outcome.kind == ClaimOutcome::Kind::claimed) {
                    lost_durability(error);
                    memory_[Key{service, id}] = outcome.entry;
                }
            }
        }
        return outcome;
    };

    const std::optional<JournalEntry> current = read_entry(service, id);
    // A file that cannot be read might hold the job as printed: not now.
    if (last_read_failed_) return finish({ClaimOutcome::Kind::busy, {}});
    if (std::optional<ClaimOutcome> taken = classify(current, stale_after, now, pulled_at)) return finish(*taken);
    JournalEntry fresh;
    fresh.service = service;
    fresh.id = id;
    fresh.state = JournalState::claimed;
    fresh.claim = new_claim_token(self_, ++claims_made_);
    fresh.owner = self_;
    fresh.claimed_at = now;
    fresh.printer = printer;
    fresh.updated_at = now;
    write_entry(fresh);
    return finish({ClaimOutcome::Kind::claimed, fresh});
}

bool JobJournal::transition(const JournalEntry& claim, JournalState state, const std::string& request_id,
                            const std::string& printed_at) {
    std::lock_guard lock(mutex_);
    std::optional<JournalEntry> current = read_entry(claim.service, claim.id);
    if (!current || current->claim != claim.claim) return false;
    JournalEntry next = *current;
    next.state = state;
    if (!request_id.empty()) next.request_id = request_id;
    if (!printed_at.empty()) next.printed_at = printed_at;
    next.updated_at = unix_seconds_now();
    const Key key{claim.service, claim.id};
    if (db_ != nullptr && durable_ && memory_.count(key) == 0) {
        // Only while the claim is still the one we hold: another copy may have
        // taken over a claim it judged abandoned.
        Statement s(db_,
                    "UPDATE jobs SET state = ?1, request_id = ?2, printed_at = ?3, updated_at = ?4 "
                    "WHERE service = ?5 AND job_id = ?6 AND claim = ?7");
        s.text(1, std::string(journal_state_text(state)))
            .text(2, next.request_id)
            .text(3, next.printed_at)
            .integer(4, next.updated_at)
            .text(5, claim.service)
            .text(6, claim.id)
            .text(7, claim.claim);
        if (s.step() == SQLITE_DONE) return sqlite3_changes(db_) == 1;
        lost_durability(s.error());
    }
    memory_[key] = next;
    return true;
}

bool JobJournal::submitted(const JournalEntry& claim, const std::string& request_id) {
    return transition(claim, JournalState::submitted, request_id, {});
}
bool JobJournal::release_sent(const JournalEntry& claim, const std::string& request_id) {
    return transition(claim, JournalState::released, request_id, {});
}
bool JobJournal::printed(const JournalEntry& claim, const std::string& printed_at) {
    return transition(claim, JournalState::printed, {}, printed_at);
}
bool JobJournal::withdrawn(const JournalEntry& claim) { return transition(claim, JournalState::withdrawn, {}, {}); }
bool JobJournal::failed(const JournalEntry& claim) { return transition(claim, JournalState::failed, {}, {}); }

bool JobJournal::reported(const std::string& service, const std::string& id) {
    std::optional<JournalEntry> current;
    {
        std::lock_guard lock(mutex_);
        current = read_entry(service, id);
    }
    if (!current || current->state != JournalState::printed) return false;
    return transition(*current, JournalState::reported, {}, {});
}

void JobJournal::step_started(const std::string& claim) {
    std::lock_guard lock(mutex_);
    running_.insert(claim);
}
void JobJournal::step_finished(const std::string& claim) {
    std::lock_guard lock(mutex_);
    running_.erase(claim);
}
bool JobJournal::step_running(const std::string& claim) const {
    std::lock_guard lock(mutex_);
    return running_.count(claim) != 0;
}

std::optional<JournalEntry> JobJournal::find(const std::string& service, const std::string& id) {
    std::lock_guard lock(mutex_);
    return read_entry(service, id);
}

Result<std::optional<JournalEntry>> JobJournal::find_claim(const std::string& claim) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, e] : memory_) {
        if (e.claim == claim) return std::optional(e);
    }
    if (db_ == nullptr) return std::optional<JournalEntry>();
    Statement s(db_, (std::string("SELECT ") + kColumns + " FROM jobs WHERE claim = ?1").c_str());
    s.text(1, claim);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return std::optional<JournalEntry>();
    if (rc != SQLITE_ROW) return Error{s.error()};
    std::optional<JournalEntry> e = entry_from_row(s);
    if (!e) return Error{"the journal's entry for claim " + claim + " cannot be read"};
    // This run's memory holds a newer claim of that job.
    if (memory_.count(Key{e->service, e->id}) != 0) return std::optional<JournalEntry>();
    return e;
}

namespace {

// The file's entries of `service` in the given states, with this run's memory
// laid over them.
std::vector<JournalEntry> select_states(sqlite3* db, const std::map<Key, JournalEntry>& memory,
                                        const std::string& service, const std::vector<JournalState>& states) {
    std::map<Key, JournalEntry> found;
    if (db != nullptr) {
        std::string in;
        for (JournalState s : states) in += std::string(in.empty() ? "'" : ", '") + std::string(journal_state_text(s)) + "'";
        Statement s(db, (std::string("SELECT ") + kColumns + " FROM jobs WHERE service = ?1 AND state IN (" + in +
                         ") ORDER BY updated_at")
                            .c_str());
        s.text(1, service);
        while (s.step() == SQLITE_ROW) {
            if (std::optional<JournalEntry> e = entry_from_row(s)) found[Key{e->service, e->id}] = *e;
        }
    }
    for (const auto& [key, e] : memory) {
        if (key.first != service) continue;
        if (std::find(states.begin(), states.end(), e.state) != states.end()) {
            found[key] = e;
        } else {
            found.erase(key);
        }
    }
    std::vector<JournalEntry> out;
    for (auto& [key, e] : found) out.push_back(std::move(e));
    std::stable_sort(out.begin(), out.end(),
                     [](const JournalEntry& a, const JournalEntry& b) { return a.updated_at < b.updated_at; });
    return out;
}

}  // namespace

std::vector<JournalEntry> JobJournal::to_settle(const std::string& service, std::chrono::seconds stale_after,
                                                std::int64_t now) {
    std::lock_guard lock(mutex_);
    std::vector<JournalEntry> entries =
        select_states(db_, memory_, service, {JournalState::claimed, JournalState::submitted, JournalState::released});
    std::erase_if(entries, [&](const JournalEntry& e) { return !claim_is_gone(e, stale_after, now); });
    return entries;
}

std::vector<JournalEntry> JobJournal::owed(const std::string& service) {
    std::lock_guard lock(mutex_);
    return select_states(db_, memory_, service, {JournalState::printed});
}

void JobJournal::age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    std::optional<JournalEntry> e = read_entry(service, id);
    if (!e) return;
    e->updated_at -= seconds;
    e->claimed_at -= seconds;
    write_entry(*e);
}

void JobJournal::prune(std::int64_t now) {
    std::lock_guard lock(mutex_);
    const std::int64_t oldest = now - kMaxAge.count();
    std::erase_if(memory_, [&](const auto& item) { return item.second.updated_at < oldest; });
    if (db_ == nullptr || !durable_) return;
    Statement aged(db_, "DELETE FROM jobs WHERE updated_at < ?1");
    aged.integer(1, oldest);
    if (aged.step() != SQLITE_DONE) return lost_durability(aged.error());
    Statement count(db_, "SELECT COUNT(*) FROM jobs");
    if (count.step() != SQLITE_ROW) return;
    const std::int64_t excess = count.column_int(0) - static_cast<std::int64_t>(kMaxEntries);
    if (excess <= 0) return;
    Statement settled(db_,
                      "DELETE FROM jobs WHERE rowid IN (SELECT rowid FROM jobs WHERE state IN "
                      "('reported', 'withdrawn', 'failed') ORDER BY updated_at LIMIT ?1)");
    settled.integer(1, excess);
    if (settled.step() != SQLITE_DONE) lost_durability(settled.error());
}

void JobJournal::import_printed(const JournalEntry& entry) {
    std::lock_guard lock(mutex_);
    if (read_entry(entry.service, entry.id)) return;
    write_entry(entry);
}

std::shared_ptr<JobJournal> journal_for(const std::string& config_path) {
    static std::mutex mutex;
    static std::shared_ptr<JobJournal> current;
    const std::string path = journal_path(config_path);
    std::lock_guard lock(mutex);
    if (current && current->path() == path) return current;

    auto journal = std::make_shared<JobJournal>(path);
    const std::string old_file = pending_reports_path(config_path);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::u8path(old_file), ec)) {
        const PendingReports old = PendingReports::load(old_file);
        for (const PendingReport& report : old.entries()) {
            JournalEntry e;
            e.service = report.service;
            e.id = report.id;
            e.state = JournalState::printed;
            e.claim = "imported";
            e.claimed_at = report.remembered_at;
            e.printer = report.printer;
            e.printed_at = report.printed_at;
            e.updated_at = report.remembered_at;
            journal->import_printed(e);
        }
        // Removed only once the journal holds its entries for good; until then
        // the next start imports it again.
        if (journal->durable()) {
            std::filesystem::remove(std::filesystem::u8path(old_file), ec);
            print_and_log("📒 Moved " + std::to_string(old.entries().size()) +
                          " owed 'done' reports from " + old_file + " into the job journal");
        }
    }
    journal->prune(unix_seconds_now());
    current = journal;
    return current;
}

}  // namespace mirevale::jobs
