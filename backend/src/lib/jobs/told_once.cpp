/*
 * Answers whether something is told for the first time: journal entries ask the journal itself,
 * while per-order log lines are remembered in memory, in one bounded set that every caller shares.
 */
#include "jobs/told_once.h"

#include <deque>
#include <mutex>
#include <set>

namespace mirevale::jobs {

bool first_time_told(JobJournal& journal, const JournalEntry& entry, std::int64_t where) {
    return journal.first_time_told(entry, where);
}

namespace {

class LoggedOnce {
public:
    bool first(const std::string& key) {
        std::lock_guard lock(mutex_);
        if (!seen_.insert(key).second) return false;
        order_.push_back(key);
        // Past the limit the oldest key is forgotten, so its line may be logged once more.
        if (order_.size() > kLimit) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
        order_.clear();
    }

private:
    static constexpr std::size_t kLimit = 10'000;
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::deque<std::string> order_;
};

LoggedOnce& logged_lines() {
    static LoggedOnce lines;
    return lines;
}

}  // namespace

bool first_time_logged(std::string_view service, const nlohmann::json& job, const std::string& line) {
    // Without an id a job's lines cannot be told apart, so each one counts as new.
    if (!job.is_object() || !job.contains("id")) return true;
    const std::string id = job.at("id").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return logged_lines().first(std::string(service) + '\n' + id + '\n' + line);
}

void forget_logged_failures_for_testing() { logged_lines().clear(); }

}  // namespace mirevale::jobs
