// Stand-in for SQLite in the Wine suite (there is no SQLite for Windows here):
// it opens no database. It keeps the name it was asked to open, so that a test
// sees the path the journal hands to SQLite, and answers every open with
// "unable to open database file": the journal then runs from memory, which is
// all the file checks that come before it need.
#include <sqlite3.h>

#include <string>

#include "stand_ins/sqlite_stand_in.h"

namespace mirevale::standin {
std::string last_sqlite_open;
int sqlite_opens = 0;
}  // namespace mirevale::standin

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** db, int, const char*) {
    mirevale::standin::last_sqlite_open = filename != nullptr ? filename : "";
    ++mirevale::standin::sqlite_opens;
    *db = nullptr;
    return SQLITE_CANTOPEN;
}
int sqlite3_close_v2(sqlite3*) { return SQLITE_OK; }
int sqlite3_close(sqlite3*) { return SQLITE_OK; }
sqlite3_backup* sqlite3_backup_init(sqlite3*, const char*, sqlite3*, const char*) { return nullptr; }
int sqlite3_backup_step(sqlite3_backup*, int) { return SQLITE_ERROR; }
int sqlite3_backup_finish(sqlite3_backup*) { return SQLITE_OK; }
const char* sqlite3_errstr(int) { return "unable to open database file"; }
const char* sqlite3_errmsg(sqlite3*) { return "unable to open database file"; }
int sqlite3_extended_errcode(sqlite3*) { return SQLITE_CANTOPEN; }
int sqlite3_extended_result_codes(sqlite3*, int) { return SQLITE_OK; }
int sqlite3_busy_timeout(sqlite3*, int) { return SQLITE_OK; }
int sqlite3_exec(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char** message) {
    if (message != nullptr) *message = nullptr;
    return SQLITE_CANTOPEN;
}
void sqlite3_free(void*) {}
int sqlite3_get_autocommit(sqlite3*) { return 1; }
int sqlite3_changes(sqlite3*) { return 0; }
int sqlite3_prepare_v2(sqlite3*, const char*, int, sqlite3_stmt** statement, const char** tail) {
    *statement = nullptr;
    if (tail != nullptr) *tail = nullptr;
    return SQLITE_CANTOPEN;
}
int sqlite3_step(sqlite3_stmt*) { return SQLITE_CANTOPEN; }
int sqlite3_finalize(sqlite3_stmt*) { return SQLITE_OK; }
int sqlite3_bind_text(sqlite3_stmt*, int, const char*, int, void (*)(void*)) { return SQLITE_OK; }
int sqlite3_bind_int64(sqlite3_stmt*, int, sqlite3_int64) { return SQLITE_OK; }
const unsigned char* sqlite3_column_text(sqlite3_stmt*, int) { return nullptr; }
int sqlite3_column_bytes(sqlite3_stmt*, int) { return 0; }
sqlite3_int64 sqlite3_column_int64(sqlite3_stmt*, int) { return 0; }

}  // extern "C"
