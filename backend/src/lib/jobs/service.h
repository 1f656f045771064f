// Requests to the hosted service that every command of the print-job service
// shares: the base URL, the key header and the time limit.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/http.h"
#include "support/result.h"

namespace mirevale::jobs {

inline constexpr std::string_view kKeyHeader = "X-MIREVALE-KEY";
// Every request to the service gives up after this long, so that a silent
// server cannot hold a poll (and the printing behind it) forever.
inline constexpr std::chrono::milliseconds kServiceRequestLimit{10'000};

// `domain_url` with every trailing "/" removed and nothing else changed.
std::string service_base(std::string_view domain_url);

// A request to the service carrying the key, which never follows a redirect to
// another origin.
http::Request service_request(std::string method, std::string url, std::string_view key,
                              std::chrono::milliseconds limit);

// {base}/api/print-jobs/{id}: a number as its digits; a text id as itself and
// any other value as its JSON text, either percent-encoded as one path segment
// (dots included, so that "." and ".." stay a segment of their own).
std::string status_report_url(std::string_view base, const nlohmann::json& id);
// The id's part of that address: its one path segment.
std::string status_report_segment(const nlohmann::json& id);

// A job's key is the segment of its status report, so that a number and a
// text that reach one report are one job, in the job journal as at the
// service.
// The job's id when its status can be reported: a job without an `id` has
// none, and neither has an empty text id, which names no resource of its own.
std::optional<nlohmann::json> reportable_id(const nlohmann::json& job);
// The key of a job id.
std::string job_id_text(const nlohmann::json& id);
// The key of a job: none without an id, or with a null or empty one (such
// jobs print each time they are handed out, as they always did).
std::optional<std::string> job_key(const nlohmann::json& job);

// Parses one JSON value from a reply, or gives the reader's description of the
// fault. Nesting deeper than any reply needs is refused, since the values are
// written out again later.
Result<nlohmann::json> parse_service_json(std::string_view text);

}  // namespace mirevale::jobs
