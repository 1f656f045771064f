#include "jobs/journal_sql.h"

namespace mirevale::jobs::journal_sql {

namespace {

JournalState state_from_text(std::string_view text) {
    for (JournalState s : {JournalState::claimed, JournalState::submitted, JournalState::released,
                           JournalState::release_unconfirmed, JournalState::printed, JournalState::reported,
                           JournalState::withdrawn, JournalState::failed}) {
        if (journal_state_text(s) == text) return s;
    }
    return JournalState::unknown;
}

}  // namespace

bool locked_code(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }
bool damaged_code(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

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

int next_file_report_seq(sqlite3* db, std::int64_t& seq) {
    Statement bump(db, "UPDATE counters SET value = value + 1 WHERE name = 'reports' RETURNING value");
    const int rc = bump.step();
    if (rc == SQLITE_ROW) seq = bump.column_int(0);
    return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
}

}  // namespace mirevale::jobs::journal_sql
