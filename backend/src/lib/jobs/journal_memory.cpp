// The journal's fallback to this run's memory: where the disk refuses a
// write (or another copy's lock holds it), the entry waits in memory and wins
// over the file; each housekeeping pass tries the file again and flushes what
// waited into it.
#include <algorithm>

#include "config/output.h"
#include "jobs/journal_sql.h"
#include "jobs/journal_store.h"

namespace mirevale::jobs {

using namespace journal_sql;

const char* JournalStore::refusal_meaning(int code) {
    return (code & 0xFF) == SQLITE_FULL       ? "the disk is full"
           : (code & 0xFF) == SQLITE_READONLY ? "the folder or file is read-only"
           : (code & 0xFF) == SQLITE_CANTOPEN ? "it cannot be opened"
           : (code & 0xFF) == SQLITE_IOERR    ? "the disk reported an error"
           : damaged_code(code)               ? "it is damaged"
                                              : "the disk refused the write";
}

void JournalStore::lost_durability(const std::string& why, int code) {
    if (!durable_) return;
    durable_ = false;
    refusal_ = Refusal::disk;
    // Said once; a retry that meets the same refusal says nothing more.
    if (retrying_) return;
    const char* meaning = refusal_meaning(code);
    say("⚠️ The job journal " + path_ + " cannot be written, " + meaning + " (" + why +
                  "); printing goes on and this run remembers its jobs in memory, trying the file again at each poll");
}

void JournalStore::retry_file() {
    if (!durable_ && (refusal_ == Refusal::disk || refusal_ == Refusal::not_ours)) {
        try_durable_again();
    } else if (durable_ && db_ != nullptr && ready()) {
        if (!wal_left_) {
            std::string error;
            leave_wal(error);
        }
        flush_memory();  // prints whose record met a lock
    }
}

bool JournalStore::try_durable_again() {
    if (durable_ || (refusal_ != Refusal::disk && refusal_ != Refusal::not_ours)) return durable_;
    // Another user's file still: nothing to try.
    if (refusal_ == Refusal::not_ours && still_not_ours()) return false;
    const Refusal was = refusal_;
    durable_ = true;
    refusal_ = Refusal::none;
    close_database();
    retrying_ = true;
    const bool opened = open_database();
    retrying_ = false;
    // Given back: whatever else the file may still refuse, it is this user's.
    if (refusal_ != Refusal::not_ours) owner_notice_.reset();
    if (!opened || !durable_ || !schema_ready_) {
        if (durable_) {  // locked: not a refusal, the next poll tries again
            durable_ = false;
            refusal_ = was;
        }
        return false;
    }
    const std::size_t kept = memory_.size();
    if (!flush_memory()) return false;
    say("📒 The job journal " + path_ + " can be written again; " + std::to_string(kept - memory_.size()) +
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

void JournalStore::remember(const JournalEntry& entry) { memory_[Key{entry.service, entry.id}] = entry; }

}  // namespace mirevale::jobs
