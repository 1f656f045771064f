/*
 * Builds the JSON objects that the poll returns and reports: reply envelopes, per-job results, the
 * batch summary and status updates. Each timestamp is taken at the moment its object is built.
 */
#include "jobs/forms.h"

#include "support/time.h"

namespace mirevale::jobs {

using nlohmann::json;

// PayloadKind::none, and any value not listed, gives "none".
std::string_view payload_kind_text(PayloadKind kind) {
    switch (kind) {
        case PayloadKind::pdf:
            return "pdf";
        case PayloadKind::image:
            return "image";
        case PayloadKind::text:
            return "text";
        case PayloadKind::none:
            break;
    }
    return "none";
}

json poll_reply_message(long status, std::string_view message) {
    return json{{"message", message}, {"status", status}, {"timestamp", now_rfc3339_utc()}};
}

json poll_reply_body(long status, std::string_view body) {
    return json{{"body", body}, {"status", status}, {"timestamp", now_rfc3339_utc()}};
}

// job_id is copied as the JSON value it came as, whether number or string.
json job_result_skipped(const json& job_id, std::string_view reason) {
    return json{{"job_id", job_id}, {"reason", reason}, {"status", "skipped"}};
}

json job_result_unmapped(const json& job_id, std::string_view reason, std::string_view payload,
                         std::string_view server_printer) {
    return json{{"job_id", job_id},
                {"payload", payload},
                {"reason", reason},
                {"server_printer", server_printer},
                {"status", "skipped"}};
}

// Has exactly the same shape as a failed result, with "status": "failed".
json job_result_unavailable(const json& job_id, std::string_view error, std::string_view payload,
                            std::string_view printer_name) {
    return job_result_failed(job_id, error, payload, printer_name);
}

json job_result_failed(const json& job_id, std::string_view error, std::string_view payload,
                       std::string_view printer_name) {
    return json{{"error", error},
                {"job_id", job_id},
                {"payload", payload},
                {"printer_name", printer_name},
                {"status", "failed"}};
}

// payload_length is the payload's size in bytes.
json job_result_done(const json& job_id, std::string_view payload, std::string_view printer_name) {
    return json{{"job_id", job_id},
                {"payload", payload},
                {"payload_length", payload.size()},
                {"printer_name", printer_name},
                {"status", "done"}};
}

// With total 5, tally 3 successful, 1 failed and 1 skipped, the message is "Processed 5 jobs: 3
// successful, 1 failed, 1 skipped". total_jobs comes from the caller, not from the tally, so the
// counts need not add up to it. processed_jobs carries tally.results.
json poll_summary(std::size_t total_jobs, const PollTally& tally, long status) {
    std::string message = "Processed " + std::to_string(total_jobs) + " jobs: " + std::to_string(tally.successful) +
                          " successful, " + std::to_string(tally.failed) + " failed, " + std::to_string(tally.skipped) +
                          " skipped";
    return json{{"failed_jobs", tally.failed},
                {"message", std::move(message)},
                {"processed_jobs", tally.results},
                {"skipped_jobs", tally.skipped},
                {"status", status},
                {"successful_jobs", tally.successful},
                {"timestamp", now_rfc3339_utc()},
                {"total_jobs", total_jobs}};
}

// Failure update: the error text with "status": "failed".
json status_update_failed(std::string_view error) { return json{{"error", error}, {"status", "failed"}}; }

// printed_at is passed through as given; no time is taken here.
json status_update_done(std::string_view printer, std::string_view printed_at) {
    return json{{"printed_at", printed_at}, {"printer", printer}, {"status", "done"}};
}

}  // namespace mirevale::jobs
