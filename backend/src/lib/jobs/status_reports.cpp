#include "jobs/status_reports.h"

#include "jobs/forms.h"
#include "jobs/output.h"
#include "jobs/validation.h"
#include "support/http.h"
#include "support/time.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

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

// The report URL of a job whose status can be reported; says so when an empty
// id keeps it from being reported.
std::optional<std::string> report_url(const ServiceTarget& target, const json& job) {
    std::optional<json> id = reportable_id(job);
    if (!id) {
        if (job_has_id(job)) print_and_log("⚠️ Job has an empty id; its status is not reported");
        return std::nullopt;
    }
    return status_report_url(target.base, *id);
}

}  // namespace

std::optional<json> reportable_id(const json& job) {
    if (!job_has_id(job)) return std::nullopt;
    const json& id = job.at("id");
    if (id.is_string() && id.get_ref<const std::string&>().empty()) return std::nullopt;
    return id;
}

void StatusReports::failed(const json& job, const std::string& error, std::string_view what) {
    const std::optional<std::string> url = report_url(target_, job);
    if (!url) return;
    print_and_log("Updating job status to 'failed' at: " + *url);
    http::Response response = send_report(target_, *url, status_update_failed(error));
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

StatusReports::Delivery StatusReports::send_done(const std::string& url, const std::string& printer,
                                                 const std::string& printed_at) {
    print_and_log("Updating job status to 'done' at: " + url);
    http::Response response = send_report(target_, url, status_update_done(printer, printed_at));
    if (!answered(response)) {
        print_and_log("⚠️ Error updating job status: " + response.error);
        return Delivery::undelivered;
    }
    if (!status_ok(response)) {
        print_and_log("⚠️ Failed to update job status: " + http::status_text(response.status));
        return Delivery::undelivered;
    }
    print_and_log("✅ Job status updated to 'done'");
    return Delivery::delivered;
}

void StatusReports::done(const json& job, const std::string& printer) {
    const std::optional<std::string> url = report_url(target_, job);
    if (!url) return;
    const std::string printed_at = now_rfc3339_utc();
    if (send_done(*url, printer, printed_at) == Delivery::delivered) return;

    const std::string id = job_id_text(job.at("id"));
    Status kept = pending_.remember(PendingReport{target_.base, id, printer, printed_at, unix_seconds_now()});
    if (kept) {
        print_and_log("📝 Job " + id + " was printed; its 'done' report is sent again when the service hands it out");
    } else {
        print_and_log("⚠️ Failed to remember the 'done' report of job " + id + ": " + kept.error());
    }
}

std::optional<std::string> StatusReports::resend_if_printed_before(const json& job) {
    const std::optional<json> id = reportable_id(job);
    if (!id) return std::nullopt;
    const std::string id_text = job_id_text(*id);
    const PendingReport* entry = pending_.find(target_.base, id_text);
    if (entry == nullptr) return std::nullopt;

    print_and_log("🔁 Job " + id_text + " was printed before; sending its 'done' report again instead of printing it");
    // Copied: forgetting the entry would leave `entry` dangling.
    const PendingReport owed = *entry;
    if (send_done(status_report_url(target_.base, *id), owed.printer, owed.printed_at) == Delivery::undelivered) {
        return "Printed before; 'done' report not delivered yet";
    }
    if (Status forgotten = pending_.forget(owed.service, owed.id); !forgotten) {
        print_and_log("⚠️ Failed to forget the delivered 'done' report of job " + id_text + ": " +
                      forgotten.error());
    }
    return "Printed before; 'done' report sent again";
}

}  // namespace mirevale::jobs
