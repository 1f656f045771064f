// The status reports of a poll: "failed" for a job whose print failed or ran
// out of time, "done" for a printed one. A printed job whose "done" report did
// not reach the service is remembered (pending_reports.h), and when the service
// hands it out again the report is sent again in place of a second print.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/pending_reports.h"
#include "jobs/service.h"

namespace mirevale::jobs {

struct ServiceTarget {
    std::string base;  // domainUrl without trailing "/"
    std::string key;
    std::chrono::milliseconds request_limit = kServiceRequestLimit;
};

class StatusReports {
public:
    StatusReports(ServiceTarget target, PendingReports pending)
        : target_(std::move(target)), pending_(std::move(pending)) {}

    // `what` names the report in its lines: "error" or "timeout error".
    void failed(const nlohmann::json& job, const std::string& error, std::string_view what);
    // Sends "done" for a job just printed; remembers the job when the report
    // was not delivered.
    void done(const nlohmann::json& job, const std::string& printer);
    // For a job printed before whose "done" report is still owed: sends it
    // again (forgetting the job once delivered) and gives the reason the job is
    // not printed again. Nothing for any other job.
    std::optional<std::string> resend_if_printed_before(const nlohmann::json& job);

    const PendingReports& pending() const { return pending_; }

private:
    enum class Delivery { delivered, undelivered };
    Delivery send_done(const std::string& url, const std::string& printer, const std::string& printed_at);

    ServiceTarget target_;
    PendingReports pending_;
};

// The job's id when its status can be reported: a job without an `id` has
// none, and neither has an empty text id, which names no resource of its own.
std::optional<nlohmann::json> reportable_id(const nlohmann::json& job);

}  // namespace mirevale::jobs
