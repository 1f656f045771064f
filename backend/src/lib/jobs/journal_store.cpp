// The journal's file: opening it (a damaged one set aside, a newer version's
// only read) and the reads and writes of its entries. Its schemas are
// journal_migrations.cpp's; what it keeps in memory while the disk refuses
// writes, and the flush of that into the file, journal_memory.cpp's.
#include "jobs/journal_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config/output.h"
#include "jobs/journal_sql.h"
#include "jobs/service_address.h"
#include "support/time.h"

namespace mirevale::jobs {

using namespace journal_sql;

namespace {

using Key = JournalStore::Key;

std::string states_sql(const std::vector<JournalState>& states) {
    std::string in;
    for (JournalState s : states) in += std::string(in.empty() ? "'" : ", '") + std::string(journal_state_text(s)) + "'";
    return in;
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

// Whether this user may read the file but not write it: another user's (a
// run under sudo leaves its journal to root).
bool readable_not_writable(const std::filesystem::path& path) {
    errno = 0;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (f.is_open() || errno != EACCES) return false;
    std::ifstream r(path, std::ios::binary);
    return r.is_open();
}

#ifndef _WIN32
std::string user_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
    return "user " + std::to_string(uid);
}
#endif

// The file's owner and this user, as a person names them.
std::pair<std::string, std::string> owner_and_user(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return {"another user", "this user"};
#else
    struct stat st {};
    const std::string owner = ::stat(path.c_str(), &st) == 0 ? user_name(st.st_uid) : "another user";
    return {owner, user_name(::geteuid())};
#endif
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

}  // namespace

std::string_view journal_state_text(JournalState state) {
    switch (state) {
        case JournalState::claimed:
            return "claimed";
        case JournalState::submitted:
            return "submitted";
        case JournalState::released:
            return "released";
        case JournalState::release_unconfirmed:
            return "release_unconfirmed";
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
}

void JournalStore::set_sqlite_wait(std::chrono::milliseconds wait) {
    sqlite_wait_ = wait;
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
        say("⚠️ The job journal " + path_ + " is damaged (" + why + ") and cannot be set aside (" +
                      ec.message() + ")");
        return false;
    }
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
        std::error_code ignored;
        if (fs::exists(fs::u8path(path_ + companion), ignored)) {
            fs::rename(fs::u8path(path_ + companion), fs::u8path(aside + companion), ignored);
        }
    }
    say("⚠️ The job journal " + path_ + " was damaged (" + why + "); it was set aside as " + aside +
                  " and a fresh journal started. Orders that were printed but still owed their 'done' report may "
                  "print once more");
    return true;
}

// A journal of a newer version: read, never changed, so that its entries
// still keep their jobs from printing twice.
bool JournalStore::open_read_only(int version) {
    close_database();
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) close_database();
    if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(sqlite_wait_.count()));
    durable_ = false;
    refusal_ = Refusal::newer_version;
    say("⚠️ The job journal " + path_ + " was written by a newer version of the program (schema " +
                  std::to_string(version) +
                  "); this version only reads it: printing goes on, and this run remembers its own jobs in "
                  "memory until it ends");
    return true;
}

// A journal another user owns: read, never changed and never set aside, so
// that its entries still keep their orders from printing twice; this run's
// own entries wait in memory until the file is given back (retry_file()).
bool JournalStore::open_as_guard() {
    close_database();
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) close_database();
    if (db_ != nullptr) {
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, static_cast<int>(sqlite_wait_.count()));
    }
    if (!readable_as_guard()) {
        close_database();
        return false;
    }
    durable_ = false;
    refusal_ = Refusal::not_ours;
    if (!retrying_) {
        const auto [owner, user] = owner_and_user(path_);
        owner_notice_ = JournalOwnerNotice{
            path_, owner,
            "⚠️ The job journal " + path_ + " belongs to " + owner + ", and " + user +
                " cannot write it: it is only read, its entries still keep their orders from printing twice, "
                "and this run remembers its own jobs in memory. To give it back: sudo chown " +
                user + " " + path_};
        say(owner_notice_->message);
    }
    return true;
}

// Asks for the rollback journal and reads the mode in force: a file another
// copy holds open in WAL mode (the first version used it) cannot leave it
// now. That is said once and tried again at each housekeeping pass; the file
// is used meanwhile. An error code only for a file that cannot be read.
int JournalStore::leave_wal(std::string& error) {
    Statement s(db_, "PRAGMA journal_mode=DELETE");
    const int rc = s.step();
    std::string mode = rc == SQLITE_ROW ? s.column_text(0) : std::string();
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (rc != SQLITE_ROW && !locked_code(rc)) return error = s.error(), rc;
    wal_left_ = mode == "delete";
    if (wal_left_) {
        if (wal_told_) say("📒 The job journal " + path_ + " uses its rollback journal now");
        wal_told_ = false;
    } else if (!wal_told_) {
        wal_told_ = true;
        say("⚠️ The job journal " + path_ + " is still in " + (mode.empty() ? std::string("WAL") : mode) +
                      " mode: another copy of the program has it open, so it cannot switch to its rollback journal "
                      "now; printing goes on, and the switch is tried again at each poll");
    }
    return SQLITE_OK;
}

bool JournalStore::still_not_ours() const { return readable_not_writable(std::filesystem::u8path(path_)); }

bool JournalStore::open_database() {
    namespace fs = std::filesystem;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool first = attempt == 0;
        std::error_code ec;
        const fs::path file = fs::u8path(path_);
        const bool existed = fs::exists(fs::symlink_status(file, ec)) && !ec;
        // A file that is there but is no file, or cannot be opened for reading
        // and writing, is no journal this program can use: set it aside.
        if (existed && first && fs::is_regular_file(file, ec) && readable_not_writable(file) && open_as_guard()) {
            return true;
        }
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
        sqlite3_busy_timeout(db_, static_cast<int>(sqlite_wait_.count()));
        std::string error;
        // A rollback journal, never memory-mapped: see journal_store.h. FULL:
        // a commit is on the disk before the step it protects starts.
        rc = exec(db_, "PRAGMA mmap_size=0; PRAGMA synchronous=FULL;", error);
        if (rc == SQLITE_OK) rc = leave_wal(error);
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
            say("⚠️ The job journal " + path_ +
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
    // In memory the same rule holds: only our claim, only from `from`.
    const StoreRead<std::optional<JournalEntry>> current = read(claim.service, claim.id);
    if (current.busy) return StoreWrite::busy;
    if (!current.value || current.value->claim != claim.claim ||
        std::find(from.begin(), from.end(), current.value->state) == from.end()) {
        return StoreWrite::kept;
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
    // What this run keeps in memory ages by the same two measures as the
    // file: the clock and the housekeeping passes since it last changed.
    if (count_pass) ++memory_passes_;
    for (const auto& [key, e] : memory_) {
        auto seen = memory_changed_at_.find(key);
        if (seen == memory_changed_at_.end() || seen->second.first != e.updated_at) {
            memory_changed_at_[key] = {e.updated_at, memory_passes_};
        }
    }
    std::erase_if(memory_, [&](const auto& item) {
        return item.second.updated_at < oldest && memory_passes_ - memory_changed_at_[item.first].second >= min_passes &&
               std::find(settled.begin(), settled.end(), item.second.state) != settled.end();
    });
    std::erase_if(memory_changed_at_, [&](const auto& item) { return memory_.count(item.first) == 0; });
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
