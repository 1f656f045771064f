#include "jobs/told_once.h"

namespace mirevale::jobs {

bool first_time_told(JobJournal& journal, const JournalEntry& entry, std::int64_t where) {
    return journal.first_time_told(entry, where);
}

}  // namespace mirevale::jobs
