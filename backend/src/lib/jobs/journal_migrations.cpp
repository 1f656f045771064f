// The journal's schemas: telling whether an open file is this program's
// journal, and bringing one written by an earlier version up to this one's.
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "config/output.h"
#include "jobs/journal_sql.h"
#include "jobs/journal_store.h"
#include "jobs/service.h"
#include "jobs/service_address.h"

namespace mirevale::jobs {

using namespace journal_sql;

namespace {

using Key = JournalStore::Key;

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

// Version 3: "released" written by an earlier version does not say that the
// spooler took the release (it was written before the release was sent, and
// the first version's "submitted", moved to "released" by step 1, may have
// been released or not). Such an entry is settled by asking the spooler, never
// taken for printed: a held job is released, a finished one counts as
// printed, and one cancelled or gone prints again. A second ticket where
// nothing can tell is the lesser harm; an order reported "done" that never
// printed is not.
int to_version_3(sqlite3* db, std::string& error) {
    return exec(db, "UPDATE jobs SET state = 'release_unconfirmed' WHERE state = 'released'", error);
}

constexpr Migration kMigrations[] = {{1, to_version_1}, {2, to_version_2}, {3, to_version_3}};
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

// What the open file holds, as far as telling its schema needs.
struct JournalStore::Schema {
    int version = 0;
    bool any_table = false;
    std::set<std::string> columns;  // of the table jobs
};

// Whether a file with tables is a journal of the version it names.
bool JournalStore::known_shape(const Schema& schema) {
    bool first_columns = true;
    for (const char* c : kFirstColumns) first_columns = first_columns && schema.columns.count(c) != 0;
    return first_columns && (schema.version < 1 || schema.columns.count("reported_seq") != 0) &&
           (schema.version < 2 || schema.columns.count("unknowable") != 0);
}

// An earlier version's file whose upgrade the disk refused (full, read-only,
// failing): its entries still keep their orders from printing twice, read
// from a copy in memory brought up to this version's schema by the same
// steps, as the file will be once the disk takes writes (retry_file()). This
// run's own entries wait in memory meanwhile. False when the file needs no
// upgrade or cannot be copied: the refusal is then an ordinary one.
bool JournalStore::guard_from_upgraded_copy(int code, const std::string& why) {
    int version = 0;
    sqlite3* copy = upgraded_copy(version);
    if (copy == nullptr) return false;
    close_database();
    db_ = copy;
    durable_ = false;
    refusal_ = Refusal::disk;
    // Said once; a retry that meets the same refusal says nothing more.
    if (!retrying_) {
        say("⚠️ The job journal " + path_ + " was written by an earlier version (schema " +
                      std::to_string(version) + ") and the disk refused the journal's upgrade: " +
                      refusal_meaning(code) + " (" + why +
                      "). Printing goes on: its entries still keep their orders from printing twice, this run "
                      "remembers its jobs in memory, and the upgrade is tried again at each poll");
    }
    return true;
}

// A copy in memory of the open file, brought up to this version's schema by
// the same steps as the file itself; nothing when the file needs no upgrade
// or cannot be copied. `version`: the file's.
sqlite3* JournalStore::upgraded_copy(int& version) {
    if (db_ == nullptr) return nullptr;
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(copy);
        return nullptr;
    }
    sqlite3_extended_result_codes(copy, 1);
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
    const int copied = backup != nullptr ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    sqlite3_backup_finish(backup);
    Schema schema;
    std::string error;
    bool upgraded = false;
    if (copied == SQLITE_DONE) {
        std::swap(db_, copy);
        upgraded = read_schema(schema, error) == SQLITE_OK && schema.any_table && schema.version < kSchemaVersion &&
                   known_shape(schema) && exec(db_, "BEGIN", error) == SQLITE_OK &&
                   migrate(db_, schema.version, error) == SQLITE_OK && commit(db_, error) == SQLITE_OK;
        std::swap(db_, copy);
    }
    if (!upgraded) {
        sqlite3_close(copy);
        return nullptr;
    }
    version = schema.version;
    return copy;
}

// Whether the file opened read-only is a journal this version can read:
// one of this version or a newer one as it is, an earlier version's through
// an upgraded copy in memory.
bool JournalStore::readable_as_guard() {
    Schema schema;
    std::string error;
    if (db_ == nullptr || read_schema(schema, error) != SQLITE_OK || !schema.any_table) return false;
    if (schema.version >= kSchemaVersion) return schema.version > kSchemaVersion || known_shape(schema);
    int version = 0;
    sqlite3* copy = upgraded_copy(version);
    if (copy == nullptr) return false;
    close_database();
    db_ = copy;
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
            // Once for a run of locked tries.
            if (!lock_told_) {
                say("⚠️ The job journal " + path_ + " stayed locked by another copy of the program (" + why +
                    "); the next poll tries again");
            }
            lock_told_ = true;
        } else if (!guard_from_upgraded_copy(code, why)) {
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
    if (!schema.any_table && schema.version == 0) {
        if ((rc = exec(db_, kFirstSchema, error)) != SQLITE_OK) return fail(rc, error);
    } else if (!known_shape(schema)) {
        return fail(SQLITE_NOTADB, "another program's or another schema's database");
    }
    if ((rc = migrate(db_, schema.version, error)) != SQLITE_OK) return fail(rc, error);
    if ((rc = commit(db_, error)) != SQLITE_OK) return fail(rc, error);
    lock_told_ = false;
    return true;
}

}  // namespace mirevale::jobs
