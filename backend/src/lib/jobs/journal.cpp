#include "jobs/journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "config/output.h"
#include "jobs/pending_reports.h"
#include "jobs/service.h"
#include "support/time.h"

namespace mirevale::jobs {

namespace {

using Key = std::pair<std::string, std::string>;

thread_local bool t_last_write_locked = false;

constexpr const char* kCreateSchema = R"(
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
  reported_seq INTEGER NOT NULL DEFAULT 0,
  pass_at      INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (service, job_id)
);
CREATE INDEX jobs_by_state ON jobs (service, state);
CREATE INDEX jobs_by_age ON jobs (updated_at);
)";

// From the first version's schema (no user_version) to version 1: the report
// and housekeeping counts, and the lookup by claim.
constexpr const char* kVersion1 = R"(
CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO counters VALUES ('reports', 0), ('passes', 0);
CREATE INDEX IF NOT EXISTS jobs_by_claim ON jobs (claim);
PRAGMA user_version = 1;
)";

constexpr const char* kFirstColumns[] = {"service",    "job_id",     "state",      "claim",
                                         "owner_pid",  "owner_start", "claimed_at", "printer",
                                         "request_id", "printed_at", "updated_at"};

constexpr const char* kColumns =
    "service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, request_id, printed_at, updated_at, "
    "reported_seq";
// Every write notes the housekeeping pass it happened in, which ages an entry
// in a way the clock cannot cut short.
constexpr const char* kWriteColumns =
    "service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, request_id, printed_at, updated_at, "
    "reported_seq, pass_at";
constexpr const char* kWriteValues =
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, (SELECT value FROM counters WHERE name = 'passes')";

// The states each transition may leave: no late or thawed step moves an entry
// back ("reported" never to "printed" or "submitted", "printed" never to
// "withdrawn").
std::vector<JournalState> predecessors(JournalState next) {
    switch (next) {
        case JournalState::submitted:
            // From released too: a release that never reached the spooler.
            return {JournalState::claimed, JournalState::submitted, JournalState::released};
        case JournalState::released:
            // From withdrawn: a held job that a print tool handed in after its
            // claim was settled as never submitted, released as the order's
            // only print.
            return {JournalState::claimed, JournalState::submitted, JournalState::released, JournalState::withdrawn};
        case JournalState::printed:
        case JournalState::withdrawn:
        case JournalState::failed:
            return {JournalState::claimed, JournalState::submitted, JournalState::released};
        case JournalState::reported:
            return {JournalState::printed};
        case JournalState::claimed:
        case JournalState::unknown:
            break;
    }
    return {};
}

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
    return e;
}

// An entry's columns as ?1 to ?12 of kWriteValues.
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
        .integer(12, e.reported_seq);
}

std::string new_claim_token(const ProcessIdentity& self, std::uint64_t serial) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::uint64_t r = random();
    std::string hex;
    for (int i = 0; i < 16; ++i, r >>= 4) hex += digits[r & 0xF];
    return std::to_string(self.pid) + "-" + std::to_string(serial) + "-" + hex;
}

// The pid a claim token starts with, or 0 ("imported", or not a token).
std::int64_t token_pid(const std::string& claim) {
    std::int64_t pid = 0;
    std::size_t i = 0;
    for (; i < claim.size() && i < 10 && std::isdigit(static_cast<unsigned char>(claim[i])); ++i) {
        pid = pid * 10 + (claim[i] - '0');
    }
    return i > 0 && i < claim.size() && claim[i] == '-' ? pid : 0;
}

bool pid_exists(std::int64_t pid) { return pid > 0 && !process_start_of(pid).empty(); }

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

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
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

std::string job_id_text(const nlohmann::json& id) { return status_report_segment(id); }

std::string canonical_service(std::string_view address) {
    std::string text(address);
    while (!text.empty() && text.back() == '/') text.pop_back();
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) return text;
    const std::string scheme = lower(text.substr(0, scheme_end));
    const std::size_t authority_start = scheme_end + 3;
    const std::size_t path_start = text.find_first_of("/?#", authority_start);
    std::string authority = text.substr(authority_start, path_start == std::string::npos ? std::string::npos
                                                                                         : path_start - authority_start);
    const std::string rest = path_start == std::string::npos ? std::string() : text.substr(path_start);
    std::string userinfo;
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        userinfo = authority.substr(0, at + 1);
        authority = authority.substr(at + 1);
    }
    std::string host = authority;
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close != std::string::npos) {
            host = authority.substr(0, close + 1);
            if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    host = lower(host);
    if (host == "127.0.0.1" || host == "[::1]" || host == "localhost" || host == "localhost.") host = "localhost";
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    return scheme + "://" + userinfo + host + (port.empty() ? "" : ":" + port) + rest;
}

std::string journal_path(std::string_view config_path) {
    const std::size_t slash = config_path.find_last_of("/\\");
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : config_path.substr(0, slash + 1);
    return std::string(folder) + std::string(kJournalFileName);
}

JobJournal::JobJournal(std::string path, ProcessIdentity self, std::function<bool(const ProcessIdentity&)> alive,
                       std::chrono::milliseconds lock_wait)
    : path_(std::move(path)), self_(std::move(self)), alive_(std::move(alive)), lock_wait_(lock_wait) {
    std::lock_guard lock(mutex_);
    open_database();
}

JobJournal::~JobJournal() { close_database(); }

void JobJournal::close_database() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void JobJournal::set_lock_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    lock_wait_ = wait;
    if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
}

std::chrono::milliseconds JobJournal::lock_wait() const {
    std::lock_guard lock(mutex_);
    return lock_wait_;
}

// Renames the file and its companions beside themselves; true when the
// journal's name is free again.
bool JobJournal::set_aside(const std::string& why) {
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

// Checks that the open file is this program's journal and brings an older
// schema up to this version's. False with `damage` set for a file that is not
// a journal; false with `damage` empty for a lock or a refused write.
bool JobJournal::check_and_migrate(std::string& damage) {
    std::string error;
    int rc = exec(db_, "BEGIN IMMEDIATE", error);
    if (rc != SQLITE_OK) {
        if (damaged_code(rc)) damage = error;
        if (!locked_code(rc) && !damaged_code(rc)) lost_durability(error, rc);
        if (locked_code(rc)) print_and_log("⚠️ The job journal " + path_ + " stayed locked by another copy of the program (" + error + "); the next poll tries again");
        return false;
    }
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
    int version = 0;
    {
        Statement s(db_, "PRAGMA user_version");
        rc = s.step();
        if (rc != SQLITE_ROW) return fail(rc, s.error());
        version = static_cast<int>(s.column_int(0));
    }
    {
        Statement s(db_, "PRAGMA quick_check(1)");
        rc = s.step();
        if (rc != SQLITE_ROW) return fail(rc, s.error());
        if (s.column_text(0) != "ok") return fail(SQLITE_CORRUPT, s.column_text(0));
    }
    std::set<std::string> columns;
    bool any_table = false;
    {
        Statement s(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while ((rc = s.step()) == SQLITE_ROW) any_table = true;
        if (rc != SQLITE_DONE) return fail(rc, s.error());
        Statement c(db_, "PRAGMA table_info(jobs)");
        while ((rc = c.step()) == SQLITE_ROW) columns.insert(c.column_text(1));
        if (rc != SQLITE_DONE) return fail(rc, c.error());
    }
    if (version > kSchemaVersion) {
        rollback(db_);
        // Read, never changed: the newer version's entries still keep their
        // jobs from printing twice.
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
    const bool has_jobs = columns.count("service") != 0;
    bool first_columns = true;
    for (const char* c : kFirstColumns) first_columns = first_columns && columns.count(c) != 0;
    if (!any_table && version == 0) {
        if ((rc = exec(db_, kCreateSchema, error)) != SQLITE_OK) return fail(rc, error);
    } else if (!has_jobs || !first_columns || (version >= 1 && columns.count("reported_seq") == 0)) {
        return fail(SQLITE_NOTADB, "another program's or another schema's database");
    } else if (version == 0) {
        // The first version keyed jobs by the id's JSON text and the address
        // as written; keys are canonical from version 1 on.
        if ((rc = exec(db_,
                       "ALTER TABLE jobs ADD COLUMN reported_seq INTEGER NOT NULL DEFAULT 0;"
                       "ALTER TABLE jobs ADD COLUMN pass_at INTEGER NOT NULL DEFAULT 0;",
                       error)) != SQLITE_OK) {
            return fail(rc, error);
        }
        std::vector<std::pair<Key, Key>> renames;
        {
            Statement s(db_, "SELECT service, job_id FROM jobs");
            while ((rc = s.step()) == SQLITE_ROW) {
                const Key old{s.column_text(0), s.column_text(1)};
                const nlohmann::json id = nlohmann::json::parse(old.second, nullptr, false);
                const Key now{canonical_service(old.first), id.is_discarded() ? old.second : job_id_text(id)};
                if (now != old) renames.emplace_back(old, now);
            }
            if (rc != SQLITE_DONE) return fail(rc, s.error());
        }
        for (const auto& [old, now] : renames) {
            // Two old keys of one job: the entry that holds it back wins.
            Statement u(db_, "UPDATE OR IGNORE jobs SET service = ?3, job_id = ?4 WHERE service = ?1 AND job_id = ?2");
            u.text(1, old.first).text(2, old.second).text(3, now.first).text(4, now.second);
            if ((rc = u.step()) != SQLITE_DONE) return fail(rc, u.error());
            if (sqlite3_changes(db_) == 1) continue;
            Statement d(db_,
                        "DELETE FROM jobs WHERE service = ?1 AND job_id = ?2 AND state IN ('reported', 'withdrawn', "
                        "'failed')");
            d.text(1, now.first).text(2, now.second);
            if ((rc = d.step()) != SQLITE_DONE) return fail(rc, d.error());
            Statement again(db_, "UPDATE OR IGNORE jobs SET service = ?3, job_id = ?4 WHERE service = ?1 AND job_id = ?2");
            again.text(1, old.first).text(2, old.second).text(3, now.first).text(4, now.second);
            if ((rc = again.step()) != SQLITE_DONE) return fail(rc, again.error());
        }
    }
    if (version < kSchemaVersion) {
        if ((rc = exec(db_, kVersion1, error)) != SQLITE_OK) return fail(rc, error);
    }
    rc = commit(db_, error);
    if (rc != SQLITE_OK) return fail(rc, error);
    return true;
}

bool JobJournal::open_database() {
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
        // A rollback journal, never memory-mapped: see journal.h. FULL: a
        // commit is on the disk before the step it protects starts.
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

// A journal whose schema could not be checked at its opening (another copy
// held the lock) is checked before its first use.
bool JobJournal::ready() {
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

void JobJournal::lost_durability(const std::string& why, int code) {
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

bool JobJournal::try_durable_again() {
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
bool JobJournal::flush_memory() {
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
        const JournalEntry& e = it->second;
        Statement s(db_, std::string("INSERT INTO jobs (") + kWriteColumns + ") VALUES (" + kWriteValues + ") "
                             "ON CONFLICT (service, job_id) DO UPDATE SET state = excluded.state, "
                             "claim = excluded.claim, owner_pid = excluded.owner_pid, owner_start = "
                             "excluded.owner_start, claimed_at = excluded.claimed_at, printer = excluded.printer, "
                             "request_id = excluded.request_id, printed_at = excluded.printed_at, updated_at = "
                             "excluded.updated_at, reported_seq = excluded.reported_seq, pass_at = excluded.pass_at "
                             "WHERE jobs.claim = excluded.claim OR jobs.state IN ('withdrawn', 'failed', 'reported')");
        bind_entry(s, e);
        if ((rc = s.step()) != SQLITE_DONE) return give_up(rc, s.error());
        // Unchanged: another copy's claim holds it now; this run still knows its own.
        it = sqlite3_changes(db_) == 1 ? memory_.erase(it) : std::next(it);
    }
    if ((rc = commit(db_, error)) != SQLITE_OK) return give_up(rc, error);
    return true;
}

bool JobJournal::durable() const {
    std::lock_guard lock(mutex_);
    return durable_;
}

bool JobJournal::last_write_locked() const { return t_last_write_locked; }

std::optional<JournalEntry> JobJournal::read_entry(const std::string& service, const std::string& id) {
    last_read_failed_ = false;
    if (auto it = memory_.find(Key{service, id}); it != memory_.end()) return it->second;
    if (db_ == nullptr) return std::nullopt;
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM jobs WHERE service = ?1 AND job_id = ?2");
    s.text(1, service).text(2, id);
    const int rc = s.step();
    if (rc == SQLITE_ROW) return entry_from_row(s);
    if (rc != SQLITE_DONE) last_read_failed_ = true;
    return std::nullopt;
}

// A fresh claim, in the open transaction (or in memory when the disk refuses).
// False when the write did not commit for a lock.
bool JobJournal::write_entry(const JournalEntry& e) {
    const Key key{e.service, e.id};
    if (db_ != nullptr && durable_) {
        Statement s(db_, std::string("INSERT OR REPLACE INTO jobs (") + kWriteColumns + ") VALUES (" + kWriteValues +
                             ")");
        bind_entry(s, e);
        const int rc = s.step();
        if (rc == SQLITE_DONE) {
            memory_.erase(key);
            return true;
        }
        if (locked_code(rc)) return false;
        lost_durability(s.error(), rc);
    }
    memory_[key] = e;
    return true;
}

bool JobJournal::claim_is_gone(const JournalEntry& entry, std::chrono::seconds stale_after, std::int64_t now) const {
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
            if (claim_is_gone(*current, stale_after, now)) return ClaimOutcome{ClaimOutcome::Kind::unsettled, *current};
            return ClaimOutcome{ClaimOutcome::Kind::in_progress, *current};
        case JournalState::unknown:
            return ClaimOutcome{ClaimOutcome::Kind::unreadable, *current};
        case JournalState::withdrawn:
        case JournalState::failed:
            break;
    }
    return std::nullopt;
}

std::optional<std::int64_t> JobJournal::pull_mark() {
    std::lock_guard lock(mutex_);
    std::int64_t mark = memory_report_seq_;
    if (db_ != nullptr) {
        Statement s(db_, "SELECT value FROM counters WHERE name = 'reports'");
        const int rc = s.step();
        if (rc == SQLITE_ROW) {
            mark = std::max(mark, s.column_int(0));
        } else if (rc != SQLITE_DONE) {
            return std::nullopt;
        }
    }
    return mark;
}

ClaimOutcome JobJournal::peek(const std::string& service, const std::string& id, std::chrono::seconds stale_after,
                              std::int64_t now, std::optional<std::int64_t> pull_mark) {
    std::lock_guard lock(mutex_);
    const std::optional<JournalEntry> current = read_entry(canonical_service(service), id);
    if (last_read_failed_) return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
    std::optional<ClaimOutcome> taken = classify(current, stale_after, now, pull_mark);
    return taken ? *taken : ClaimOutcome{ClaimOutcome::Kind::claimed, {}};
}

ClaimOutcome JobJournal::claim(const std::string& service_address, const std::string& id, const std::string& printer,
                               std::chrono::seconds stale_after, std::int64_t now,
                               std::optional<std::int64_t> pull_mark) {
    std::lock_guard lock(mutex_);
    const std::string service = canonical_service(service_address);
    // BEGIN IMMEDIATE takes the write lock before reading, so two copies can
    // never both see the job free and both claim it.
    bool in_transaction = false;
    if (!ready()) return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
    if (db_ != nullptr && durable_) {
        std::string error;
        const int rc = exec(db_, "BEGIN IMMEDIATE", error);
        if (rc == SQLITE_OK) {
            in_transaction = true;
        } else if (locked_code(rc)) {
            return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
        } else {
            lost_durability(error, rc);
        }
    }
    auto finish = [&](ClaimOutcome outcome) {
        if (!in_transaction) return outcome;
        std::string error;
        const int rc = commit(db_, error);
        if (rc == SQLITE_OK || outcome.kind != ClaimOutcome::Kind::claimed) return outcome;
        // A claim that did not commit prints nothing.
        if (locked_code(rc)) return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
        lost_durability(error, rc);
        memory_[Key{service, id}] = outcome.entry;
        return outcome;
    };

    const std::optional<JournalEntry> current = read_entry(service, id);
    // A file that cannot be read might hold the job as printed: not now.
    if (last_read_failed_) {
        if (in_transaction) rollback(db_);
        return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
    }
    if (std::optional<ClaimOutcome> taken = classify(current, stale_after, now, pull_mark)) return finish(*taken);
    JournalEntry fresh;
    fresh.service = service;
    fresh.id = id;
    fresh.state = JournalState::claimed;
    fresh.claim = new_claim_token(self_, ++claims_made_);
    fresh.owner = self_;
    fresh.claimed_at = now;
    fresh.printer = printer;
    fresh.updated_at = now;
    if (!write_entry(fresh)) {
        if (in_transaction) rollback(db_);
        return ClaimOutcome{ClaimOutcome::Kind::busy, {}};
    }
    return finish({ClaimOutcome::Kind::claimed, fresh});
}

std::int64_t JobJournal::next_report_seq() { return ++memory_report_seq_; }

bool JobJournal::transition(const JournalEntry& claim, JournalState state, const std::string& request_id,
                            const std::string& printed_at) {
    std::lock_guard lock(mutex_);
    t_last_write_locked = false;
    if (!ready()) {
        t_last_write_locked = true;
        return false;
    }
    const std::vector<JournalState> from = predecessors(state);
    std::optional<JournalEntry> current = read_entry(claim.service, claim.id);
    if (last_read_failed_) {
        t_last_write_locked = true;
        if (state != JournalState::printed) return false;
        // A print is past undoing: this run keeps it (see below).
        JournalEntry next = claim;
        next.state = state;
        next.printed_at = printed_at;
        next.updated_at = unix_seconds_now();
        memory_[Key{claim.service, claim.id}] = next;
        print_and_log("⚠️ The job journal could not be read (locked by another copy of the program); job " + claim.id +
                      " was not recorded as printed yet: this run remembers it and writes it at the next poll");
        return true;
    }
    if (!current || current->claim != claim.claim) return false;
    if (std::find(from.begin(), from.end(), current->state) == from.end()) return false;
    JournalEntry next = *current;
    next.state = state;
    if (!request_id.empty()) next.request_id = request_id;
    if (!printed_at.empty()) next.printed_at = printed_at;
    next.updated_at = unix_seconds_now();
    const Key key{claim.service, claim.id};
    if (db_ != nullptr && durable_ && memory_.count(key) == 0) {
        std::string error;
        int rc = exec(db_, "BEGIN IMMEDIATE", error);
        if (rc == SQLITE_OK) {
            if (state == JournalState::reported) {
                Statement bump(db_, "UPDATE counters SET value = value + 1 WHERE name = 'reports' RETURNING value");
                rc = bump.step();
                if (rc == SQLITE_ROW) {
                    next.reported_seq = bump.column_int(0);
                    memory_report_seq_ = std::max(memory_report_seq_, next.reported_seq);
                    rc = SQLITE_DONE;
                } else if (rc == SQLITE_DONE) {
                    next.reported_seq = next_report_seq();
                }
            } else {
                rc = SQLITE_DONE;
            }
            bool changed = false;
            if (rc == SQLITE_DONE) {
                // Only while the claim is still the one we hold (another copy
                // may have taken over a claim it judged abandoned), and from a
                // state this one may follow.
                Statement s(db_, "UPDATE jobs SET state = ?1, request_id = ?2, printed_at = ?3, updated_at = ?4, "
                                 "reported_seq = ?8, pass_at = (SELECT value FROM counters WHERE name = 'passes') WHERE service = ?5 AND job_id = ?6 AND claim = ?7 AND state IN (" +
                                     states_sql(from) + ")");
                s.text(1, std::string(journal_state_text(state)))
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
            } else {
                error = sqlite3_errmsg(db_);
            }
            if (rc == SQLITE_DONE) rc = commit(db_, error);
            if (rc == SQLITE_OK) return changed;
            rollback(db_);
        }
        if (locked_code(rc)) {
            t_last_write_locked = true;
            print_and_log("⚠️ The job journal stayed locked by another copy of the program (" + error + "); job " +
                          claim.id + " was not recorded as " + std::string(journal_state_text(state)) +
                          (state == JournalState::printed ? " yet: this run remembers it and writes it at the next poll"
                                                          : ""));
            // Not committed: the step it protects does not go ahead, and the
            // next poll settles the entry. Only a print is past undoing: this
            // run keeps it and writes it once the lock gives way.
            if (state != JournalState::printed) return false;
            memory_[key] = next;
            return true;
        }
        lost_durability(error, rc);
    }
    if (state == JournalState::reported) next.reported_seq = next_report_seq();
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
        current = read_entry(canonical_service(service), id);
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
    return read_entry(canonical_service(service), id);
}

Result<std::optional<JournalEntry>> JobJournal::find_claim(const std::string& claim) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, e] : memory_) {
        if (e.claim == claim) return std::optional(e);
    }
    if (db_ == nullptr) return Error{"the job journal cannot be read"};
    Statement s(db_, std::string("SELECT ") + kColumns + " FROM jobs WHERE claim = ?1");
    s.text(1, claim);
    const int rc = s.step();
    if (rc == SQLITE_DONE) {
        // Not in the journal: settled and claimed anew since, or a claim whose
        // commit has not landed yet (its maker frozen or slow). Only a maker
        // that is gone shows it to be the former.
        const std::int64_t pid = token_pid(claim);
        if (running_.count(claim) != 0 || (pid != self_.pid && pid_exists(pid))) {
            return Error{"claim " + claim + " is not in the journal yet and its maker still runs"};
        }
        return std::optional<JournalEntry>();
    }
    if (rc != SQLITE_ROW) return Error{s.error()};
    const JournalEntry e = entry_from_row(s);
    // This run's memory holds a newer claim of that job.
    if (memory_.count(Key{e.service, e.id}) != 0) return std::optional<JournalEntry>();
    return std::optional(e);
}

namespace {

// The file's entries of `service` in the given states, with this run's memory
// laid over them.
std::vector<JournalEntry> select_states(sqlite3* db, const std::map<Key, JournalEntry>& memory,
                                        const std::string& service, const std::vector<JournalState>& states) {
    std::map<Key, JournalEntry> found;
    if (db != nullptr) {
        Statement s(db, std::string("SELECT ") + kColumns + " FROM jobs WHERE service = ?1 AND state IN (" +
                            states_sql(states) + ") ORDER BY updated_at");
        s.text(1, service);
        while (s.step() == SQLITE_ROW) {
            JournalEntry e = entry_from_row(s);
            found[Key{e.service, e.id}] = std::move(e);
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
        select_states(db_, memory_, canonical_service(service), {JournalState::claimed, JournalState::submitted, JournalState::released});
    std::erase_if(entries, [&](const JournalEntry& e) { return !claim_is_gone(e, stale_after, now); });
    return entries;
}

std::vector<JournalEntry> JobJournal::owed(const std::string& service) {
    std::lock_guard lock(mutex_);
    return select_states(db_, memory_, canonical_service(service), {JournalState::printed});
}

void JobJournal::age_for_testing(const std::string& service, const std::string& id, std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    const std::string key = canonical_service(service);
    if (auto it = memory_.find(Key{key, id}); it != memory_.end()) {
        it->second.updated_at -= seconds;
        it->second.claimed_at -= seconds;
        return;
    }
    if (db_ == nullptr) return;
    Statement s(db_, "UPDATE jobs SET updated_at = updated_at - ?3, claimed_at = claimed_at - ?3 WHERE service = ?1 AND job_id = ?2");
    s.text(1, key).text(2, id).integer(3, seconds);
    s.step();
}

void JobJournal::housekeeping(std::int64_t now) {
    std::lock_guard lock(mutex_);
    if (!durable_ && refusal_ == Refusal::disk) {
        try_durable_again();
    } else if (durable_ && db_ != nullptr && ready()) {
        flush_memory();  // prints whose record met a lock
    }
    const auto steady = std::chrono::steady_clock::now();
    if (last_prune_ && steady - *last_prune_ < kPruneEvery) return;
    // The first pass of a run prunes without counting: starts are no measure
    // of time; an hour of running is.
    const bool count_pass = last_prune_.has_value();
    last_prune_ = steady;
    prune_locked(now, count_pass);
}

void JobJournal::prune(std::int64_t now, bool count_pass) {
    std::lock_guard lock(mutex_);
    prune_locked(now, count_pass);
}

void JobJournal::prune_locked(std::int64_t now, bool count_pass) {
    const std::int64_t oldest = now - kMaxAge.count();
    const std::vector<JournalState> settled = {JournalState::reported, JournalState::withdrawn, JournalState::failed};
    std::erase_if(memory_, [&](const auto& item) {
        return item.second.updated_at < oldest &&
               std::find(settled.begin(), settled.end(), item.second.state) != settled.end();
    });
    if (db_ == nullptr || !durable_) return;
    std::string error;
    int rc = exec(db_, "BEGIN IMMEDIATE", error);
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
        aged.integer(1, oldest).integer(2, passes - kMinPrunePasses);
        if ((rc = aged.step()) != SQLITE_DONE) return done(rc);
    }
    Statement count(db_, "SELECT COUNT(*) FROM jobs");
    if ((rc = count.step()) != SQLITE_ROW) return done(rc);
    const std::int64_t excess = count.column_int(0) - static_cast<std::int64_t>(kMaxEntries);
    if (excess > 0) {
        Statement beyond(db_, "DELETE FROM jobs WHERE rowid IN (SELECT rowid FROM jobs WHERE state IN (" +
                                  states_sql(settled) + ") ORDER BY updated_at LIMIT ?1)");
        beyond.integer(1, excess);
        rc = beyond.step();
    }
    done(rc == SQLITE_ROW ? SQLITE_DONE : rc);
}

bool JobJournal::import_printed(const std::vector<JournalEntry>& entries) {
    std::lock_guard lock(mutex_);
    // One transaction for the lot: a commit per entry would cost a disk
    // flush each.
    std::string error;
    const bool in_transaction = db_ != nullptr && durable_ && ready() && exec(db_, "BEGIN IMMEDIATE", error) == SQLITE_OK;
    bool all = true;
    for (JournalEntry entry : entries) {
        entry.service = canonical_service(entry.service);
        if (read_entry(entry.service, entry.id)) continue;
        all = !last_read_failed_ && write_entry(entry) && all;
    }
    if (!in_transaction) return false;
    const int rc = commit(db_, error);
    if (rc != SQLITE_OK && !locked_code(rc)) lost_durability(error, rc);
    return rc == SQLITE_OK && all && durable_;
}

std::shared_ptr<JobJournal> journal_for(const std::string& config_path, std::chrono::milliseconds lock_wait) {
    static std::mutex mutex;
    static std::shared_ptr<JobJournal> current;
    const std::string path = journal_path(config_path);
    std::lock_guard lock(mutex);
    if (current && current->path() == path) {
        current->set_lock_wait(lock_wait);
        return current;
    }

    auto journal = std::make_shared<JobJournal>(path, current_process_identity(), process_alive, lock_wait);
    const std::string old_file = pending_reports_path(config_path);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::u8path(old_file), ec)) {
        const PendingReports old = PendingReports::load(old_file);
        std::vector<JournalEntry> imported;
        for (const PendingReport& report : old.entries()) {
            JournalEntry e;
            e.service = report.service;
            // Kept by the id's JSON text then.
            const nlohmann::json id = nlohmann::json::parse(report.id, nullptr, false);
            e.id = id.is_discarded() ? report.id : job_id_text(id);
            e.state = JournalState::printed;
            e.claim = "imported";
            e.claimed_at = report.remembered_at;
            e.printer = report.printer;
            e.printed_at = report.printed_at;
            e.updated_at = report.remembered_at;
            imported.push_back(std::move(e));
        }
        // Removed only once the journal holds its entries for good; until then
        // the next start imports it again.
        if (journal->import_printed(imported)) {
            std::filesystem::remove(std::filesystem::u8path(old_file), ec);
            print_and_log("📒 Moved " + std::to_string(old.entries().size()) +
                          " owed 'done' reports from " + old_file + " into the job journal");
        }
    }
    journal->housekeeping(unix_seconds_now());
    current = journal;
    return current;
}

}  // namespace mirevale::jobs
