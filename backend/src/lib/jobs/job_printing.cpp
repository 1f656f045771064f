#include "jobs/job_printing.h"

#include "config/log.h"
#include "jobs/output.h"
#include "support/http.h"
#include "support/time.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

std::string pin_text(const Config& config) { return config.drawerPin.value_or(false) ? "1" : "2"; }

// The service answered once the reply's head arrived; its body is never looked
// at, so a body that fails afterwards does not make the report undelivered.
bool answered(const http::Response& response) { return response.transport_ok() || response.body_failed(); }
bool status_ok(const http::Response& response) { return response.status >= 200 && response.status <= 299; }

http::Response send_report(const ServiceTarget& target, const std::string& url, const json& body) {
    http::Request request = service_request("PATCH", url, target.key, target.request_limit);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    return http::send(request);
}

// Reports a failed or timed-out job. `what` names the report in its lines:
// "error" or "timeout error".
void report_failure(const ServiceTarget& target, const json& job, const std::string& error, std::string_view what) {
    if (!job_has_id(job)) return;
    const std::string url = status_report_url(target.base, job.at("id"));
    print_and_log("Updating job status to 'failed' at: " + url);
    http::Response response = send_report(target, url, status_update_failed(error));
    const std::string failed_prefix = "⚠️ Failed to send " + std::string(what) + " to API: ";
    if (!answered(response)) {
        print_and_log(failed_prefix + response.error);
    } else if (status_ok(response)) {
        print_and_log("✅ Successfully sent " + std::string(what) + " to API");
    } else {
        // Only a 2xx answer means the service took the report.
        print_and_log(failed_prefix + http::status_text(response.status));
    }
}

void report_done(const ServiceTarget& target, const json& job, const std::string& printer) {
    if (!job_has_id(job)) return;
    const std::string url = status_report_url(target.base, job.at("id"));
    print_and_log("Updating job status to 'done' at: " + url);
    http::Response response = send_report(target, url, status_update_done(printer, now_rfc3339_utc()));
    if (!answered(response)) {
        print_and_log("⚠️ Error updating job status: " + response.error);
    } else if (status_ok(response)) {
        print_and_log("✅ Job status updated to 'done'");
    } else {
        print_and_log("⚠️ Failed to update job status: " + http::status_text(response.status));
    }
}

void open_drawer_if_configured(const Config& config, const PrintEngine& engine, const std::string& printer) {
    print_and_log(drawer_decision_line(config));
    if (!config.openDrawerAfterPrint.value_or(false)) {
        print_and_log("💰 Cash drawer opening disabled in configuration");
        return;
    }
    print_and_log("💰 Opening cash drawer after successful print (pin: " + pin_text(config) + ")");
    Status opened = engine.open_drawer(printer, config.drawerPin.value_or(false));
    if (opened) {
        print_and_log("✅ Cash drawer opened successfully");
    } else {
        print_and_log("⚠️ Failed to open cash drawer: " + opened.error());
    }
}

}  // namespace

std::string drawer_decision_line(const Config& config) {
    return std::string("💰 Drawer decision - should_open: ") +
           (config.openDrawerAfterPrint.value_or(false) ? "true" : "false") + ", pin: " + pin_text(config) +
           ", config_value: " + render_flag(config.openDrawerAfterPrint);
}

void print_groups(const std::vector<PrinterGroup>& groups, const Config& config, const PrintEngine& engine,
                  const ServiceTarget& target, std::chrono::milliseconds print_limit, PollTally& tally) {
    for (const PrinterGroup& group : groups) {
        const std::string& printer = group.printer;
        print_and_log("🖨️ Processing batch of " + std::to_string(group.jobs.size()) +
                      " jobs for printer: " + printer);
        for (const QueuedJob& queued : group.jobs) {
            print_and_log("🖨️ Processing job for printer: " + printer);
            const json id = job_id_of(queued.job);
            StepOutcome outcome = engine.run_print_step(queued.kind, queued.payload, printer, print_limit);
            switch (outcome.kind) {
                case StepOutcome::Kind::timed_out: {
                    const std::string error(kPrintTimeoutText);
                    print_line("⏰ " + error);
                    add_log(error);
                    report_failure(target, queued.job, error, "timeout error");
                    tally.results.push_back(job_result_failed(id, error, queued.payload, printer));
                    ++tally.failed;
                    break;
                }
                case StepOutcome::Kind::failed: {
                    print_and_log("❌ Print failed: " + outcome.error);
                    report_failure(target, queued.job, outcome.error, "error");
                    tally.results.push_back(job_result_failed(id, outcome.error, queued.payload, printer));
                    ++tally.failed;
                    break;
                }
                case StepOutcome::Kind::printed: {
                    print_and_log("✅ Print completed successfully!");
                    open_drawer_if_configured(config, engine, printer);
                    report_done(target, queued.job, printer);
                    tally.results.push_back(job_result_done(id, queued.payload, printer));
                    ++tally.successful;
                    break;
                }
            }
        }
    }
}

}  // namespace mirevale::jobs
