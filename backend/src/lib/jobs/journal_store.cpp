#include "jobs/journal_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "config/output.h"
#include "jobs/service.h"
#include "jobs/service_address.h"
#include "support/time.h"

namespace mirevale::jobs {

namespace {

using Key = JournalStore::Key;

constexpr const char* kColumns =
    "service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, request_id, printed_at, updated_at, "
    "reported_seq, unknowable";
// Every write notes the housekeeping pass it happened in, which ages an entry
// in a way the clock cannot cut short.
constexpr const char* kWriteColumns =
    "service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, request_id, printed_at, updated_at, "
    "reported_seq, unknowable, pass_at";
constexpr const char* kWriteValues =
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, (SELECT value FROM counters WHERE name = 'passes')";

std::string states_sql(const std::vector<JournalState>& states) {
    std::string in;
    for (JournalState s : states) in += std::string(in.empty() ? "'" : ", '") + std::string(journal_state_text(s)) + "'";
    return in;
}

JournalState state_from_text(std::string_view text) {
    for (JournalState s : {JournalState::claimed, JournalState::submitted, JournalState::released, JournalState::printed,
                           JournalState::reported, JournalState::withdrawn, JournalState::failed}) {
        if (journal_state_text(s) == text) return s;
    }
    return JournalState::unknown;
}

bool locked_code(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }
bool damaged_code(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

// One prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    }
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
    // SQLITE_ROW, SQLITE_DONE or an error code (extended).
    int step() {
        if (!ok()) return sqlite3_extended_errcode(db_);
        const int rc = sqlite3_step(stmt_);
        return rc == SQLITE_ROW || rc == SQLITE_DONE ? rc : sqlite3_extended_errcode(db_);
    }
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

JournalEntry entry_from_row(const Statement& s) {
    JournalEntry e;
    e.service = s.column_text(0);
    e.id = s.column_text(1);
    e.state = state_from_text(s.column_text(2));
    e.claim = s.column_text(3);
    e.owner.pid = s.column_int(4);
    e.owner.start = s.column_text(5);
    e.claimed_at = s.column_int(6);
    e.printer = s.column_text(7);
    e.request_id = s.column_text(8);
    e.printed_at = s.column_text(9);
    e.updated_at = s.column_int(10);
    e.reported_seq = s.column_int(11);
    e.unknowable = s.column_int(12);
    return e;
}

// An entry's columns as ?1 to ?13 of kWriteValues.
void bind_entry(Statement& s, const JournalEntry& e) {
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
        .integer(11, e.updated_at)
        .integer(12, e.reported_seq)
        .integer(13, e.unknowable);
}

// Whether the file can be opened for reading and writing; the reason when not.
// A read-only or immutable disk is a disk that refuses writes, not a damaged
// journal: no reason is given for it.
std::string unusable_reason(const std::filesystem::path& path) {
    // A stream opened from a path takes the wide API on Windows: the profile
    // folder's name may be one the ANSI code page cannot spell.
    errno = 0;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (f.is_open()) return {};
    const int err = errno;
    if (err == EROFS || err == EPERM || err == ENOSPC) return {};
    return "it cannot be read and written: " + std::string(std::strerror(err));
}

// The extended result code, with the message in `error`.
int exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        error = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return sqlite3_extended_errcode(db);
    }
    return SQLITE_OK;
}

// Commits; a COMMIT that fails is rolled back and its own error is the one
// given (the ROLLBACK's "no transaction is active" says nothing of the cause).
int commit(sqlite3* db, std::string& error) {
    const int rc = exec(db, "COMMIT", error);
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) {
        std::string ignored;
        exec(db, "ROLLBACK", ignored);
    }
    return rc;
}

void rollback(sqlite3* db) {
    if (sqlite3_get_autocommit(db)) return;
    std::string ignored;
    exec(db, "ROLLBACK", ignored);
}

std::string time_stamp_for_file_name(std::int64_t now) {
    std::string t = format_rfc3339_utc(SystemTime(std::chrono::seconds(now)));
    // 2026-12-15T08:00:00+00:00 -> 20261215T080000Z
    std::string out;
    for (char c : t.substr(0, 19)) {
        if (c != '-' && c != ':') out += c;
    }
    return out + "Z";
}

// Takes the next report count in the open transaction; SQLITE_ROW with the
// count in `seq`, or an error code.
int next_file_report_seq(sqlite3* db, std::int64_t& seq) {
    Statement bump(db, "UPDATE counters SET value = value + 1 WHERE name = 'reports' RETURNING value");
    const int rc = bump.step();
    if (rc == SQLITE_ROW) seq = bump.column_int(0);
    return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
}

// ---- Schemas ---------------------------------------------------------------

// The first version's schema, with no user_version. Every later version is a
// step from the one before (kMigrations); a fresh journal is this schema with
// every step applied, so that a new file and an upgraded one never differ.
constexpr const char* kFirstSchema = R"(
CREATE TABLE jobs (
  service      TEXT NOT NULL,
  job_id       TEXT NOT NULL,
  state        TEXT NOT NULL,
  claim        TEXT NOT NULL,
  owner_pid    INTEGER NOT NULL,
  owner_start  TEXT NOT NULL,
  claimed_at   INTEGER NOT NULL,
  printer      TEXT NOT NULL,
  request_id   TEXT NOT NULL,
  printed_at   TEXT NOT NULL,
  updated_at   INTEGER NOT NULL,
  PRIMARY KEY (service, job_id)
);
CREATE INDEX jobs_by_state ON jobs (service, state);
CREATE INDEX jobs_by_age ON jobs (updated_at);
)";

constexpr const char* kFirstColumns[] = {"service",    "job_id",     "state",      "claim",
                                         "owner_pid",  "owner_start", "claimed_at", "printer",
                                         "request_id", "printed_at", "updated_at"};

// Version 1: the report and housekeeping counts, the lookup by claim, and
// canonical keys (the first version keyed jobs by the id's JSON text and the
// address as written).
int to_version_1(sqlite3* db, std::string& error) {
    int rc = exec(db,
                  "ALTER TABLE jobs ADD COLUMN reported_seq INTEGER NOT NULL DEFAULT 0;"
                  "ALTER TABLE jobs ADD COLUMN pass_at INTEGER NOT NULL DEFAULT 0;"
                  "CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                  "INSERT OR IGNORE INTO counters VALUES ('reports', 0), ('passes', 0);"
                  "CREATE INDEX IF NOT EXISTS jobs_by_claim ON jobs (claim);"
                  // The first version had no state for the release: its
                  // "submitted" may have been released, and a job that left
                  // the spooler since may have printed.
                  "UPDATE jobs SET state = 'released' WHERE state = 'submitted';",
                  error);
    if (rc != SQLITE_OK) return rc;
    std::vector<std::pair<Key, Key>> renames;
    {
        Statement s(db, "SELECT service, job_id FROM jobs");
        while ((rc = s.step()) == SQLITE_ROW) {
            const Key old{s.column_text(0), s.column_text(1)};
            const nlohmann::json id = nlohmann::json::parse(old.second, nullptr, false);
            const Key now{canonical_service(old.first), id.is_discarded() ? old.second : job_id_text(id)};
            if (now != old) renames.emplace_back(old, now);
        }
        if (rc != SQLITE_DONE) return error = s.error(), rc;
    }
    for (const auto& [old, now] : renames) {
        // Two old keys of one job: the entry that holds it back wins.
        Statement u(db, "UPDATE OR IGNORE jobs SET service = ?3, job_id = ?4 WHERE service = ?1 AND job_id = ?2");
        u.text(1, old.first).text(2, old.second).text(3, now.first).text(4, now.second);
        if ((rc = u.step()) != SQLITE_DONE) return error = u.error(), rc;
        if (sqlite3_changes(db) == 1) continue;
        Statement d(db,
                    "DELETE FROM jobs WHERE service = ?1 AND job_id = ?2 AND state IN ('reported', 'withdrawn', "
                    "'failed')");
        d.text(1, now.first).text(2, now.second);
        if ((rc = d.step()) != SQLITE_DONE) return error = d.error(), rc;
        Statement again(db, "UPDATE OR IGNORE jobs SET service = ?3, job_id = ?4 WHERE service = ?1 AND job_id = ?2");
        again.text(1, old.first).text(2, old.second).text(3, now.first).text(4, now.second);
        if ((rc = again.step()) != SQLITE_DONE) return error = again.error(), rc;
    }
    return SQLITE_OK;
}

struct Migration {
    int version;  // the version it brings the file to
    int (*apply)(sqlite3* db, std::string& error);
};

// Version 2: an entry whose outcome can never be known says so, and what has
// been told of it, so that a restart does not tell it again.
int to_version_2(sqlite3* db, std::string& error) {
    return exec(db, "ALTER TABLE jobs ADD COLUMN unknowable INTEGER NOT NULL DEFAULT 0", error);
}

constexpr Migration kMigrations[] = {{1, to_version_1}, {2, to_version_2}};
static_assert(std::size(kMigrations) > 0 && kMigrations[std::size(kMigrations) - 1].version ==
                                                JournalStore::kSchemaVersion);

// Applies every step past `version`, each noting the version it reached.
int migrate(sqlite3* db, int version, std::string& error) {
    for (const Migration& m : kMigrations) {
        if (m.version <= version) continue;
        if (const int rc = m.apply(db, error); rc != SQLITE_OK) return rc;
        const std::string note = "PRAGMA user_version = " + std::to_string(m.version);
        if (const int rc = exec(db, note.c_str(), error); rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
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
        case JournalState::unknown:
            break;
    }
    return "unknown";
}

std::string journal_path(std::string_view config_path) {
    const std::size_t slash = config_path.find_last_of("/\\");
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : config_path.substr(0, slash + 1);
    return std::string(folder) + std::string(kJournalFileName);
}

// What the open file holds, as far as telling its schema needs.
struct JournalStore::Schema {
    int version = 0;
    bool any_table = false;
    std::set<std::string> columns;  // of the table jobs
};

JournalStore::JournalStore(std::string path, std::chrono::milliseconds lock_wait)
    : path_(std::move(path)), lock_wait_(lock_wait) {
    open_database();
}

JournalStore::~JournalStore() { close_database(); }

void JournalStore::close_database() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void JournalStore::set_lock_wait(std::chrono::milliseconds wait) {
    lock_wait_ = wait;
    if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

// Renames the file and its companions beside themselves; true when the
// journal's name is free again.
bool JournalStore::set_aside(const std::string& why) {
    close_database();
    namespace fs = std::filesystem;
    const std::string aside = path_ + ".damaged-" + time_stamp_for_file_name(unix_seconds_now());
    std::error_code ec;
    fs::rename(fs::u8path(path_), fs::u8path(aside), ec);
    if (ec) {
        print_and_log("⚠️ The job journal " + path_ + " is damaged (" + why + ") and cannot be set aside (" +
                      ec.message() + ")");
        return false;
    }
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
        std::error_code ignored;
        if (fs::exists(fs::u8path(path_ + companion), ignored)) {
            fs::rename(fs::u8path(path_ + companion), fs::u8path(aside + companion), ignored);
        }
    }
    print_and_log("⚠️ The job journal " + path_ + " was damaged (" + why + "); it was set aside as " + aside +
                  " and a fresh journal started. Orders that were printed but still owed their 'done' report may "
                  "print once more");
    return true;
}

// A journal of a newer version: read, never changed, so that its entries
// still keep their jobs from printing twice.
bool JournalStore::open_read_only(int version) {
    close_database();
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) close_database();
    if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(lock_wait_.count()));
    durable_ = false;
    refusal_ = Refusal::newer_version;
    print_and_log("⚠️ The job journal " + path_ + " was written by a newer version of the program (schema " +
                  std::to_string(version) +
                  "); this version only reads it: printing goes on, and this run remembers its own jobs in "
                  "memory until it ends");
    return true;
}

// Reads, in the open transaction, what tells the file's schema; a file that
// fails SQLite's own check is damaged (SQLITE_CORRUPT).
int JournalStore::read_schema(Schema& schema, std::string& error) {
    int rc = SQLITE_OK;
    {
        Statement s(db_, "PRAGMA user_version");
        if ((rc = s.step()) != SQLITE_ROW) return error = s.error(), rc;
        schema.version = static_cast<int>(s.column_int(0));
    }
    {
        Statement s(db_, "PRAGMA quick_check(1)");
        if ((rc = s.step()) != SQLITE_ROW) return error = s.error(), rc;
        if (s.column_text(0) != "ok") return error = s.column_text(0), SQLITE_CORRUPT;
    }
    Statement s(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while ((rc = s.step()) == SQLITE_ROW) schema.any_table = true;
    if (rc != SQLITE_DONE) return error = s.error(), rc;
    Statement c(db_, "PRAGMA table_info(jobs)");
    while ((rc = c.step()) == SQLITE_ROW) schema.columns.insert(c.column_text(1));
    if (rc != SQLITE_DONE) return error = c.error(), rc;
    return SQLITE_OK;
}

// Checks that the open file is this program's journal and brings an older
// schema up to this version's. False with `damage` set for a file that is not
// a journal; false with `damage` empty for a lock or a refused write.
bool JournalStore::check_and_migrate(std::string& damage) {
    std::string error;
    int rc = exec(db_, "BEGIN IMMEDIATE", error);
    auto fail = [&](int code, const std::string& why) {
        rollback(db_);
        if (damaged_code(code)) {
            damage = why;
        } else if (locked_code(code)) {
            print_and_log("⚠️ The job journal " + path_ + " stayed locked by another copy of the program (" + why +
                          "); the next poll tries again");
        } else {
            lost_durability(why, code);
        }
        return false;
    };
    if (rc != SQLITE_OK) return fail(rc, error);
    Schema schema;
    if ((rc = read_schema(schema, error)) != SQLITE_OK) return fail(rc, error);
    if (schema.version > kSchemaVersion) {
        rollback(db_);
        return open_read_only(schema.version);
    }
    bool first_columns = true;
    for (const char* c : kFirstColumns) first_columns = first_columns && schema.columns.count(c) != 0;
    if (!schema.any_table && schema.version == 0) {
        if ((rc = exec(db_, kFirstSchema, error)) != SQLITE_OK) return fail(rc, error);
    } else if (!first_columns || (schema.version >= 1 && schema.columns.count("reported_seq") == 0) ||
               (schema.version >= 2 && schema.columns.count("unknowable") == 0)) {
        return fail(SQLITE_NOTADB, "another program's or another schema's database");
    }
    if ((rc = migrate(db_, schema.version, error)) != SQLITE_OK) return fail(rc, error);
    if ((rc = commit(db_, error)) != SQLITE_OK) return fail(rc, error);
    return true;
}

bool JournalStore::open_database() {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool first = attempt == 0;
        std::error_code ec;
        const fs::path file = fs::u8path(path_);
        const bool existed = fs::exists(fs::symlink_status(file, ec)) && !ec;
        // A file that is there but is no file, or cannot be opened for reading
        // and writing, is no journal this program can use: set it aside.
        if (existed && first) {
            std::string why;
            why = fs::is_regular_file(file, ec) ? unusable_reason(file) : std::string("it is not a file");
            if (!why.empty()) {
                if (set_aside(why)) continue;
                lost_durability(why, SQLITE_CANTOPEN);
                return false;
            }
        }
        const bool empty = existed && fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0;
        int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
            const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            close_database();
            lost_durability(why, code);
            return false;
        }
        sqlite3_extended_result_codes(db_, 1);
        std::error_code perm;
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, perm);
        sqlite3_busy_timeout(db_, static_cast<int>(lock_wait_.count()));
        std::string error;
        // A rollback journal, never memory-mapped: see journal_store.h. FULL:
        // a commit is on the disk before the step it protects starts.
        rc = exec(db_, "PRAGMA mmap_size=0; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", error);
        if (damaged_code(rc) && first) {
            if (set_aside(error)) continue;
            lost_durability(error, rc);
            return false;
        }
        if (rc != SQLITE_OK && !locked_code(rc)) {
            lost_durability(error, rc);
            return true;
        }
        if (empty && first) {
            print_and_log("⚠️ The job journal " + path_ +
                          " was empty (zero bytes): a fresh journal starts in it. Orders that were printed but "
                          "still owed their 'done' report may print once more");
        }
        std::string damage;
        schema_ready_ = check_and_migrate(damage);
        if (schema_ready_) return true;
        if (!damage.empty() && first) {
            if (set_aside(damage)) continue;
            lost_durability(damage, SQLITE_CORRUPT);
        }
        return db_ != nullptr;
    }
    return false;
}

bool JournalStore::ready() {
    // Without a file to write, everything goes to memory anyway.
    if (schema_ready_ || db_ == nullptr || !durable_) return true;
    std::string damage;
    schema_ready_ = check_and_migrate(damage);
    if (!damage.empty()) {
        close_database();
        durable_ = true;
        open_database();
    }
    return schema_ready_;
}

void JournalStore::lost_durability(const std::string& why, int code) {
    if (!durable_) return;
    durable_ = false;
    refusal_ = Refusal::disk;
    // Said once; a retry that meets the same refusal says nothing more.
    if (retrying_) return;
    const char* meaning = (code & 0xFF) == SQLITE_FULL        ? "the disk is full"
                          : (code & 0xFF) == SQLITE_READONLY  ? "the folder or file is read-only"
                          : (code & 0xFF) == SQLITE_CANTOPEN  ? "it cannot be opened"
                          : (code & 0xFF) == SQLITE_IOERR     ? "the disk reported an error"
                          : damaged_code(code)                ? "it is damaged"
                                                              : "the disk refused the write";
    print_and_log("⚠️ The job journal " + path_ + " cannot be written, " + meaning + " (" + why +
                  "); printing goes on and this run remembers its jobs in memory, trying the file again at each poll");
}

void JournalStore::retry_file() {
    if (!durable_ && refusal_ == Refusal::disk) {
        try_durable_again();
    } else if (durable_ && db_ != nullptr && ready()) {
        flush_memory();  // prints whose record met a lock
    }
}

bool JournalStore::try_durable_again() {
    if (durable_ || refusal_ != Refusal::disk) return durable_;
    durable_ = true;
    refusal_ = Refusal::none;
    close_database();
    retrying_ = true;
    const bool opened = open_database();
    retrying_ = false;
    if (!opened || !durable_ || !schema_ready_) {
        if (durable_) {  // locked: not a refusal, the next poll tries again
            durable_ = false;
            refusal_ = Refusal::disk;
        }
        return false;
    }
    const std::size_t kept = memory_.size();
    if (!flush_memory()) return false;
    print_and_log("📒 The job journal " + path_ + " can be written again; " + std::to_string(kept - memory_.size()) +
                  " entries this run kept in memory are in it now");
    return true;
}

// What this run kept in memory goes to the file, where no other copy has
// moved the entry on meanwhile. False when the file refused it.
bool JournalStore::flush_memory() {
    if (memory_.empty()) return true;
    std::string error;
    int rc = exec(db_, "BEGIN IMMEDIATE", error);
    auto give_up = [&](int code, const std::string& why) {
        rollback(db_);
        if (locked_code(code)) {
            // A lock only puts the write off to the next poll.
            if (refusal_ == Refusal::none && !durable_) refusal_ = Refusal::disk;
            return false;
        }
        retrying_ = true;
        lost_durability(why, code);
        retrying_ = false;
        return false;
    };
    if (rc != SQLITE_OK) return give_up(rc, error);
    for (auto it = memory_.begin(); it != memory_.end();) {
        JournalEntry e = it->second;
        // A report this run took while the file was locked counts as taken
        // now, by the file's count: a copy whose pull began before it reached
        // the file may list the job still, and must not print it again.
        if (e.state == JournalState::reported) {
            rc = next_file_report_seq(db_, e.reported_seq);
            if (rc != SQLITE_ROW) return give_up(rc, sqlite3_errmsg(db_));
            memory_report_seq_ = std::max(memory_report_seq_, e.reported_seq);
        }
        Statement s(db_, std::string("INSERT INTO jobs (") + kWriteColumns + ") VALUES (" + kWriteValues + ") "
                             "ON CONFLICT (service, job_id) DO UPDATE SET state = excluded.state, "
                             "claim = excluded.claim, owner_pid = excluded.owner_pid, owner_start = "
                             "excluded.owner_start, claimed_at = excluded.claimed_at, printer = excluded.printer, "
                             "request_id = excluded.request_id, printed_at = excluded.printed_at, updated_at = "
                             "excluded.updated_at, reported_seq = excluded.reported_seq, unknowable = excluded.unknowable, "
                             "pass_at = excluded.pass_at "
                             "WHERE jobs.claim = excluded.claim OR jobs.state IN ('withdrawn', 'failed', 'reported')");
        bind_entry(s, e);
        if ((rc = s.step()) != SQLITE_DONE) return give_up(rc, s.error());
        // Unchanged: another copy's claim holds it now; this run still knows its own.
        it = sqlite3_changes(db_) == 1 ? memory_.erase(it) : std::next(it);
    }
    if ((rc = commit(db_, error)) != SQLITE_OK) return give_up(rc, error);
    return true;
}

std::optional<JournalEntry> JournalStore::row_of(const Key& key, int& rc) {
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM jobs WHERE service = ?1 AND job_id = ?2");
    s.text(1, key.first).text(2, key.second);
    rc = s.step();
    if (rc == SQLITE_ROW) return entry_from_row(s);
    return std::nullopt;
}

StoreRead<std::optional<JournalEntry>> JournalStore::read(const std::string& service, const std::string& id) {
    if (auto it = memory_.find(Key{service, id}); it != memory_.end()) return {it->second};
    if (db_ == nullptr) return {};
    int rc = SQLITE_OK;
    std::optional<JournalEntry> row = row_of(Key{service, id}, rc);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {std::nullopt, true};
    return {std::move(row)};
}

StoreRead<std::vector<JournalEntry>> JournalStore::select(const std::string& service,
                                                          const std::vector<JournalState>& states) {
    std::map<Key, JournalEntry> found;
    if (db_ != nullptr) {
        Statement s(db_, std::string("SELECT ") + kColumns + " FROM jobs WHERE (?1 = '' OR service = ?1) AND state IN (" +
                             states_sql(states) + ") ORDER BY updated_at");
        s.text(1, service);
        int rc = SQLITE_ROW;
        while ((rc = s.step()) == SQLITE_ROW) {
            JournalEntry e = entry_from_row(s);
            found[Key{e.service, e.id}] = std::move(e);
        }
        // Part of a list is no list: what it left out may be owed or open.
        if (rc != SQLITE_DONE) return {{}, true};
    }
    for (const auto& [key, e] : memory_) {
        if (!service.empty() && key.first != service) continue;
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
    return {std::move(out)};
}

StoreRead<std::optional<JournalEntry>> JournalStore::find_claim(const std::string& claim) {
    for (const auto& [key, e] : memory_) {
        if (e.claim == claim) return {std::optional(e)};
    }
    if (db_ == nullptr) return {std::nullopt, true};
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM jobs WHERE claim = ?1");
    s.text(1, claim);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return {std::nullopt, true};
    const JournalEntry e = entry_from_row(s);
    // This run's memory holds a newer claim of that job.
    if (memory_.count(Key{e.service, e.id}) != 0) return {};
    return {std::optional(e)};
}

StoreRead<std::int64_t> JournalStore::report_count() {
    std::int64_t count = memory_report_seq_;
    if (db_ != nullptr) {
        Statement s(db_, "SELECT value FROM counters WHERE name = 'reports'");
        const int rc = s.step();
        if (rc == SQLITE_ROW) {
            count = std::max(count, s.column_int(0));
        } else if (rc != SQLITE_DONE) {
            return {0, true};
        }
    }
    return {count};
}

StoreWrite JournalStore::mark_unknowable(const JournalEntry& claim, std::int64_t told) {
    const Key key{claim.service, claim.id};
    if (auto it = memory_.find(key); it != memory_.end()) {
        if (it->second.claim == claim.claim) it->second.unknowable |= told;
        return StoreWrite::kept;
    }
    if (db_ == nullptr || !durable_) return StoreWrite::kept;
    std::string error;
    int rc = begin(error);
    if (rc == SQLITE_OK) {
        // Neither the state nor the entry's age moves: only what was told.
        Statement s(db_, "UPDATE jobs SET unknowable = unknowable | ?1 WHERE service = ?2 AND job_id = ?3 AND claim = ?4");
        s.integer(1, told).text(2, claim.service).text(3, claim.id).text(4, claim.claim);
        rc = s.step();
        if (rc != SQLITE_DONE) error = s.error();
        if (rc == SQLITE_DONE) rc = commit(db_, error);
        if (rc == SQLITE_OK) return StoreWrite::kept;
        rollback(db_);
    }
    if (locked_code(rc)) return StoreWrite::busy;
    lost_durability(error, rc);
    JournalEntry next = claim;
    next.unknowable |= told;
    memory_[key] = next;
    return StoreWrite::kept;
}

void JournalStore::remember(const JournalEntry& entry) { memory_[Key{entry.service, entry.id}] = entry; }

int JournalStore::begin(std::string& error) { return exec(db_, "BEGIN IMMEDIATE", error); }

// INSERT OR REPLACE in the open transaction: SQLITE_DONE or an error code.
int JournalStore::write_row(const JournalEntry& e) {
    Statement s(db_, std::string("INSERT OR REPLACE INTO jobs (") + kWriteColumns + ") VALUES (" + kWriteValues + ")");
    bind_entry(s, e);
    return s.step();
}

JournalStore::ClaimWrite JournalStore::claim_if(const JournalEntry& fresh,
                                                const std::function<bool(const std::optional<JournalEntry>&)>& free) {
    ClaimWrite out;
    if (!ready()) return out;
    const Key key{fresh.service, fresh.id};
    bool in_transaction = false;
    if (db_ != nullptr && durable_) {
        std::string error;
        const int rc = begin(error);
        if (rc == SQLITE_OK) {
            in_transaction = true;
        } else if (locked_code(rc)) {
            return out;
        } else {
            lost_durability(error, rc);
        }
    }
    const StoreRead<std::optional<JournalEntry>> current = read(fresh.service, fresh.id);
    // A file that cannot be read might hold the job as printed: not now.
    if (current.busy) {
        if (in_transaction) rollback(db_);
        return out;
    }
    out.found = current.value;
    out.write = StoreWrite::kept;
    if (!free(current.value)) {
        if (in_transaction) rollback(db_);
        return out;
    }
    if (in_transaction) {
        std::string error;
        int rc = write_row(fresh);
        if (rc == SQLITE_DONE) {
            rc = commit(db_, error);
        } else {
            error = sqlite3_errmsg(db_);
            rollback(db_);
        }
        // A claim that did not commit prints nothing.
        if (locked_code(rc)) return out.write = StoreWrite::busy, out;
        if (rc == SQLITE_OK) {
            memory_.erase(key);
            out.inserted = true;
            return out;
        }
        lost_durability(error, rc);
    }
    memory_[key] = fresh;
    out.inserted = true;
    return out;
}

StoreWrite JournalStore::update(const JournalEntry& claim, JournalEntry& next, const std::vector<JournalState>& from,
                                bool& changed) {
    changed = false;
    const Key key{claim.service, claim.id};
    if (db_ != nullptr && durable_ && memory_.count(key) == 0) {
        std::string error;
        int rc = begin(error);
        if (rc == SQLITE_OK) {
            rc = SQLITE_DONE;
            if (next.state == JournalState::reported) {
                rc = next_file_report_seq(db_, next.reported_seq);
                if (rc == SQLITE_ROW) {
                    memory_report_seq_ = std::max(memory_report_seq_, next.reported_seq);
                    rc = SQLITE_DONE;
                } else {
                    error = sqlite3_errmsg(db_);
                }
            }
            if (rc == SQLITE_DONE) {
                // Only while the claim is still the one we hold (another copy
                // may have taken over a claim it judged abandoned), and from a
                // state this one may follow.
                Statement s(db_, "UPDATE jobs SET state = ?1, request_id = ?2, printed_at = ?3, updated_at = ?4, "
                                 "reported_seq = ?8, pass_at = (SELECT value FROM counters WHERE name = 'passes') "
                                 "WHERE service = ?5 AND job_id = ?6 AND claim = ?7 AND state IN (" +
                                     states_sql(from) + ")");
                s.text(1, std::string(journal_state_text(next.state)))
                    .text(2, next.request_id)
                    .text(3, next.printed_at)
                    .integer(4, next.updated_at)
                    .text(5, claim.service)
                    .text(6, claim.id)
                    .text(7, claim.claim)
                    .integer(8, next.reported_seq);
                rc = s.step();
                if (rc != SQLITE_DONE) error = s.error();
                changed = rc == SQLITE_DONE && sqlite3_changes(db_) == 1;
            }
            if (rc == SQLITE_DONE) rc = commit(db_, error);
            if (rc == SQLITE_OK) return StoreWrite::kept;
            changed = false;
            rollback(db_);
        }
        if (locked_code(rc)) return StoreWrite::busy;
        lost_durability(error, rc);
    }
    if (next.state == JournalState::reported) next.reported_seq = ++memory_report_seq_;
    memory_[key] = next;
    changed = true;
    return StoreWrite::kept;
}

StoreWrite JournalStore::insert_missing(const std::vector<JournalEntry>& entries, bool& all_in_file) {
    all_in_file = false;
    if (!ready()) return StoreWrite::busy;
    if (db_ == nullptr || !durable_) return StoreWrite::kept;
    // One transaction for the lot: a commit per entry would cost a disk
    // flush each.
    std::string error;
    int rc = begin(error);
    if (locked_code(rc)) return StoreWrite::busy;
    if (rc != SQLITE_OK) return lost_durability(error, rc), StoreWrite::kept;
    for (JournalEntry entry : entries) {
        entry.service = canonical_service(entry.service);
        row_of(Key{entry.service, entry.id}, rc);
        if (rc == SQLITE_DONE) {
            rc = write_row(entry);
            if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
        } else if (rc != SQLITE_ROW) {
            error = sqlite3_errmsg(db_);
        }
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            rollback(db_);
            if (locked_code(rc)) return StoreWrite::busy;
            lost_durability(error, rc);
            return StoreWrite::kept;
        }
    }
    rc = commit(db_, error);
    if (locked_code(rc)) return StoreWrite::busy;
    if (rc != SQLITE_OK) return lost_durability(error, rc), StoreWrite::kept;
    all_in_file = true;
    return StoreWrite::kept;
}

void JournalStore::prune(std::int64_t oldest, std::int64_t min_passes, std::size_t max_entries, bool count_pass) {
    const std::vector<JournalState> settled = {JournalState::reported, JournalState::withdrawn, JournalState::failed};
    std::erase_if(memory_, [&](const auto& item) {
        return item.second.updated_at < oldest &&
               std::find(settled.begin(), settled.end(), item.second.state) != settled.end();
    });
    if (db_ == nullptr || !durable_) return;
    std::string error;
    int rc = begin(error);
    // A lock or a refusal only puts pruning off: nothing is lost by it.
    if (rc != SQLITE_OK) return;
    auto done = [&](int code) {
        if (code != SQLITE_DONE && code != SQLITE_OK) {
            rollback(db_);
            return;
        }
        std::string e;
        commit(db_, e);
    };
    std::int64_t passes = 0;
    {
        Statement s(db_, count_pass ? "UPDATE counters SET value = value + 1 WHERE name = 'passes' RETURNING value"
                                    : "SELECT value FROM counters WHERE name = 'passes'");
        rc = s.step();
        if (rc != SQLITE_ROW) return done(rc);
        passes = s.column_int(0);
    }
    {
        Statement aged(db_, "DELETE FROM jobs WHERE state IN (" + states_sql(settled) +
                                ") AND updated_at < ?1 AND pass_at <= ?2");
        aged.integer(1, oldest).integer(2, passes - min_passes);
        if ((rc = aged.step()) != SQLITE_DONE) return done(rc);
    }
    Statement count(db_, "SELECT COUNT(*) FROM jobs");
    if ((rc = count.step()) != SQLITE_ROW) return done(rc);
    const std::int64_t excess = count.column_int(0) - static_cast<std::int64_t>(max_entries);
    if (excess > 0) {
        Statement beyond(db_, "DELETE FROM jobs WHERE rowid IN (SELECT rowid FROM jobs WHERE state IN (" +
                                  states_sql(settled) + ") ORDER BY updated_at LIMIT ?1)");
        beyond.integer(1, excess);
        rc = beyond.step();
    }
    done(rc == SQLITE_ROW ? SQLITE_DONE : rc);
}

void JournalStore::age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds) {
    if (auto it = memory_.find(Key{service, id}); it != memory_.end()) {
        it->second.updated_at -= seconds;
        it->second.claimed_at -= seconds;
        return;
    }
    if (db_ == nullptr) return;
    Statement s(db_, "UPDATE jobs SET updated_at = updated_at - ?3, claimed_at = claimed_at - ?3 WHERE service = ?1 AND job_id = ?2");
    s.text(1, service).text(2, id).integer(3, seconds);
    s.step();
}

}  // namespace mirevale::jobs
