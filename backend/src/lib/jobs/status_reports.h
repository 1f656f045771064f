// The status reports of a poll: "failed" for a job that will never print,
// "done" for a printed one. A printed job stays owed its "done" in the job
// journal until the service acknowledges it; owed reports are sent again after
// the poll's new jobs, within a time budget, so that they never hold up new
// orders.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "jobs/journal.h"
#include "jobs/service.h"

namespace mirevale::jobs {

struct ServiceTarget {
    std::string base;  // domainUrl without trailing "/"
    std::string key;
    std::chrono::milliseconds request_limit = kServiceRequestLimit;
};

class StatusReports {
public:
    // `journal` may be null: nothing is remembered then.
    StatusReports(ServiceTarget target, std::shared_ptr<JobJournal> journal)
        : target_(std::move(target)), journal_(std::move(journal)) {}

    // `what` names the report in its lines: "error" or "timeout error".
    void failed(const nlohmann::json& job, const std::string& error, std::string_view what);
    // Sends "done" for a job just printed (its journal entry already says
    // printed); the entry becomes reported once the service takes it.
    void done(const nlohmann::json& job, const std::string& printer, const std::string& printed_at);

    // A job handed out again that the journal shows printed: its "done" is
    // sent again by resend_owed() instead of a second print.
    void owe_again(const JournalEntry& entry);
    // Sends owed "done" reports, the longest waiting first, and starts none
    // once `budget` has passed. Gives the ids (JSON text) whose report the
    // service took.
    std::set<std::string> resend_owed(std::chrono::milliseconds budget);

    const ServiceTarget& target() const { return target_; }

private:
    enum class Delivery { delivered, undelivered };
    Delivery send_done(const std::string& url, const std::string& printer, const std::string& printed_at);

    ServiceTarget target_;
    std::shared_ptr<JobJournal> journal_;
    std::map<std::string, JournalEntry> again_;  // by id text
    std::set<std::string> sent_this_poll_;
};

}  // namespace mirevale::jobs
