#include "jobs/status_reports.h"

#include <algorithm>
#include <mutex>

#include "jobs/forms.h"
#include "config/output.h"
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

void StatusReports::done(const json& job, const std::string& printer, const std::string& printed_at) {
    const std::optional<std::string> url = report_url(target_, job);
    if (!url) return;
    const std::string id = job_id_text(job.at("id"));
    sent_this_poll_.insert(id);
    if (send_done(*url, printer, printed_at) == Delivery::delivered) {
        // Not taken (a lock, or settled meanwhile): the entry stays owed and
        // the same "done" goes again, which the service takes as before.
        if (journal_) (void)journal_->reported(target_.base, id);
        return;
    }
    if (journal_) {
        print_and_log("📝 Job " + id + " was printed; its 'done' report is sent again at the next polls");
    }
}

void StatusReports::owe_again(const JournalEntry& entry) { again_[entry.id] = entry; }

namespace {

// When each owed report was last tried in this run: the longest waiting goes
// first, so that one report that always stalls cannot starve the others.
std::mutex g_attempts_mutex;
std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> g_attempts;

std::chrono::steady_clock::time_point last_attempt(const JournalEntry& e) {
    std::lock_guard lock(g_attempts_mutex);
    auto it = g_attempts.find({e.service, e.id});
    return it == g_attempts.end() ? std::chrono::steady_clock::time_point::min() : it->second;
}

void note_attempt(const JournalEntry& e) {
    std::lock_guard lock(g_attempts_mutex);
    g_attempts[{e.service, e.id}] = std::chrono::steady_clock::now();
}

}  // namespace

std::set<std::string> StatusReports::resend_owed(std::chrono::milliseconds budget) {
    std::set<std::string> delivered;
    std::vector<JournalEntry> owed;
    if (journal_) {
        Result<std::vector<JournalEntry>> listed = journal_->owed(target_.base);
        // The rest of what is owed waits for a poll that can read it.
        if (listed) {
            owed = std::move(listed.value());
        } else {
            print_and_log("⚠️ Owed 'done' reports not sent again now: " + listed.error());
        }
    }
    for (const auto& [id, entry] : again_) {
        if (std::none_of(owed.begin(), owed.end(), [&](const JournalEntry& e) { return e.id == id; })) {
            owed.push_back(entry);
        }
    }
    // A report tried in this poll already is left for the next one.
    std::erase_if(owed, [&](const JournalEntry& e) { return sent_this_poll_.count(e.id) != 0; });
    // Jobs the service handed out again first, then the longest waiting.
    std::stable_sort(owed.begin(), owed.end(), [&](const JournalEntry& a, const JournalEntry& b) {
        const bool a_again = again_.count(a.id) != 0;
        const bool b_again = again_.count(b.id) != 0;
        if (a_again != b_again) return a_again;
        return last_attempt(a) < last_attempt(b);
    });
    const auto start = std::chrono::steady_clock::now();
    for (const JournalEntry& entry : owed) {
        if (std::chrono::steady_clock::now() - start >= budget) break;
        note_attempt(entry);
        sent_this_poll_.insert(entry.id);
        // The journal keys a job by its report's path segment.
        const std::string url = target_.base + "/api/print-jobs/" + entry.id;
        if (send_done(url, entry.printer, entry.printed_at) == Delivery::delivered) {
            // Not taken: owed still, and sent again at a later poll.
            if (journal_) (void)journal_->reported(entry.service, entry.id);
            delivered.insert(entry.id);
        }
    }
    return delivered;
}

}  // namespace mirevale::jobs
