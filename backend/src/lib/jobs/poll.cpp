#include "jobs/poll.h"

#include <atomic>

#include "config/log.h"
#include "jobs/body_text.h"
#include "jobs/forms.h"
#include "jobs/job_printing.h"
#include "jobs/pending_reports.h"
#include "jobs/status_reports.h"
#include "jobs/output.h"
#include "jobs/validation.h"
#include "support/http.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

std::atomic<bool> g_poll_running{false};

class PollSlot {
public:
    PollSlot() : held_(!g_poll_running.exchange(true)) {}
    ~PollSlot() {
        if (held_) g_poll_running.store(false);
    }
    PollSlot(const PollSlot&) = delete;
    PollSlot& operator=(const PollSlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

std::string_view json_type_words(const json& value) {
    switch (value.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::null:
            return "null";
        default:
            return "a number";
    }
}

// The body as one JSON array, or the reader's description of what is wrong.
Result<json> parse_job_array(const std::string& body) {
    Result<json> parsed = parse_service_json(body);
    if (parsed && !parsed.value().is_array()) {
        return Error{"invalid type: " + std::string(json_type_words(parsed.value())) + ", expected a JSON array"};
    }
    return parsed;
}

}  // namespace

Result<json> poll_print_jobs(std::string_view domain_url, std::string_view key, const PollOptions& options) {
    PollSlot slot;
    if (!slot.held()) return Error{std::string(kPollBusyText)};

    const std::string base = service_base(domain_url);
    const std::string url = base + "/api/print-jobs/pull-multiple";
    print_and_log("Polling print jobs from: " + url);

    http::Response response = http::send(service_request("GET", url, key, options.request_limit));
    // A reply whose body could not be read whole fails here too: treating it as
    // empty would answer "nothing to do" while jobs wait on the server.
    if (!response.transport_ok()) return Error{response.error};

    const std::string body = response_text(response);
    print_and_log("Poll response status: " + std::to_string(response.status) +
                  ", body length: " + std::to_string(body.size()));

    if (response.status == 200 && !body.empty()) {
        print_line("=== DEBUG: Processing print jobs array ===");
        print_line("Raw response text: " + body);
        Result<json> jobs = parse_job_array(body);
        if (!jobs) {
            print_line("Error parsing JSON: " + jobs.error());
            return Error{"Failed to parse response: " + jobs.error()};
        }
        const std::string n = std::to_string(jobs.value().size());
        print_line("Parsed " + n + " jobs");
        add_log("Processing " + n + " print jobs");
        if (jobs.value().empty()) return poll_reply_message(200, "No jobs to process");

        Result<std::string> config_path = get_config_path();
        if (!config_path) return Error{config_path.error()};
        const Config config = load_poll_config(config_path.value());
        StatusReports reports(ServiceTarget{base, std::string(key), options.request_limit},
                              PendingReports::load(pending_reports_path(config_path.value())));

        PollTally tally;
        Result<std::vector<PrinterGroup>> groups =
            validate_jobs(jobs.value(), config, options.engine, tally,
                          [&reports](const json& job) { return reports.resend_if_printed_before(job); });
        if (!groups) return Error{groups.error()};

        print_groups(groups.value(), config, options.engine, reports, options.print_limit, tally);
        return poll_summary(jobs.value().size(), tally, response.status);
    }
    if (response.status == 204) return poll_reply_message(204, "No jobs pending");
    return poll_reply_body(response.status, body);
}

Result<json> poll_print_jobs(std::string_view domain_url, std::string_view key) {
    static const PollOptions options{real_print_engine(), kServiceRequestLimit, kPrintStepLimit};
    return poll_print_jobs(domain_url, key, options);
}

}  // namespace mirevale::jobs
