// The records of the print-job service: what a poll answers the page with
// (PollReply, PollSummary and the JobResult of each job) and what it reports to
// the server for one job (JobStatusUpdate). All of them are dynamic JSON
// objects, so nlohmann::json writes their keys in ascending byte order.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace mirevale::jobs {

// What a job's payload is, decided from its text alone.
enum class PayloadKind { pdf, image, text, none };

// "pdf", "image", "text" or "none".
std::string_view payload_kind_text(PayloadKind kind);

// The error that a job whose print step ran out of time records and reports.
inline constexpr std::string_view kPrintTimeoutText = "Print operation timed out after 30 seconds";

// The short reply when nothing was processed: {message, status, timestamp}.
nlohmann::json poll_reply_message(long status, std::string_view message);
// The short reply for every other answer of the job queue: {body, status, timestamp}.
nlohmann::json poll_reply_body(long status, std::string_view body);

// The four forms of a job's result. `job_id` is the job's `id` as received, or
// null when the job has none.
nlohmann::json job_result_skipped(const nlohmann::json& job_id, std::string_view reason);
// A job skipped because its server printer maps to no local printer: the
// skipped form plus the ticket (`payload`) and the kitchen it was for
// (`server_printer`), so that the page can show the order to the staff.
nlohmann::json job_result_unmapped(const nlohmann::json& job_id, std::string_view reason, std::string_view payload,
                                   std::string_view server_printer);
// A job whose printer is not available: the failed form, with the ticket so
// that the page can list the order as it lists every other failure.
nlohmann::json job_result_unavailable(const nlohmann::json& job_id, std::string_view error, std::string_view payload,
                                      std::string_view printer_name);
nlohmann::json job_result_failed(const nlohmann::json& job_id, std::string_view error, std::string_view payload,
                                 std::string_view printer_name);
nlohmann::json job_result_done(const nlohmann::json& job_id, std::string_view payload, std::string_view printer_name);

// The counters and results a poll gathers while it validates and prints.
struct PollTally {
    std::size_t successful = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::vector<nlohmann::json> results;
};

// The reply after at least one job was pulled; `timestamp` is taken now.
nlohmann::json poll_summary(std::size_t total_jobs, const PollTally& tally, long status);

// Status report bodies: {error, status "failed"} and {printed_at, printer, status "done"}.
nlohmann::json status_update_failed(std::string_view error);
nlohmann::json status_update_done(std::string_view printer, std::string_view printed_at);

}  // namespace mirevale::jobs
