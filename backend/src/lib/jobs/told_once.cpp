#include "jobs/told_once.h"

#include <mutex>
#include <set>

namespace mirevale::jobs {

bool first_time_told(const JournalEntry& entry, const std::string& what) {
    static std::mutex mutex;
    static std::set<std::string> told;
    // The claim alone is unique per print; NUL separates the parts.
    std::string key = what;
    for (const std::string* part : {&entry.service, &entry.id, &entry.claim}) key += std::string(1, '\0') + *part;
    const std::lock_guard lock(mutex);
    return told.insert(std::move(key)).second;
}

}  // namespace mirevale::jobs
