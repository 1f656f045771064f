// What the job journal's files share of SQLite: one prepared statement that
// finalises itself, the transaction calls with the error codes they read, and
// an entry's row as it is read and written. Only the journal's own sources
// include this.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "jobs/journal_store.h"

namespace mirevale::jobs::journal_sql {

inline constexpr const char* kColumns =
    "service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, request_id, printed_at, updated_at, "
    "reported_seq, unknowable";
// Every write notes the housekeeping pass it happened in, which ages an entry
// in a way the clock cannot cut short.
inline constexpr const char* kWriteColumns =
    "service, job_id, state, claim, owner_pid, owner_start, claimed_at, printer, request_id, printed_at, updated_at, "
    "reported_seq, unknowable, pass_at";
inline constexpr const char* kWriteValues =
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, (SELECT value FROM counters WHERE name = 'passes')";

// Another copy's lock (which only puts a step off), and a file that is no
// database of any kind.
bool locked_code(int rc);
bool damaged_code(int rc);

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

JournalEntry entry_from_row(const Statement& s);
// An entry's columns as ?1 to ?13 of kWriteValues.
void bind_entry(Statement& s, const JournalEntry& e);

// The extended result code, with the message in `error`.
int exec(sqlite3* db, const char* sql, std::string& error);
// Commits; a COMMIT that fails is rolled back and its own error is the one
// given (the ROLLBACK's "no transaction is active" says nothing of the cause).
int commit(sqlite3* db, std::string& error);
void rollback(sqlite3* db);

// Takes the next report count in the open transaction; SQLITE_ROW with the
// count in `seq`, or an error code.
int next_file_report_seq(sqlite3* db, std::int64_t& seq);

}  // namespace mirevale::jobs::journal_sql
