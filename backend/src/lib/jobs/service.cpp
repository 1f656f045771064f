/*
 * Builds the addresses and requests that every command sends to the service, and reads its JSON
 * replies. service_base trims the caller's address, and service_request attaches the key header,
 * redirect following and the time limit. status_report_segment turns a job id into one encoded
 * path segment, which job_id_text and job_key reuse as the job's journal key. parse_service_json
 * refuses nesting past kMaxJsonDepth by throwing from the parser's callback.
 */
#include "jobs/service.h"

#include <stdexcept>

#include "support/text.h"

namespace mirevale::jobs {

namespace {

constexpr int kMaxJsonDepth = 256;

struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("JSON nested deeper than 256 levels") {}
};

}  // namespace

std::string service_base(std::string_view domain_url) {
    std::size_t end = domain_url.find_last_not_of('/');
    return std::string(end == std::string_view::npos ? std::string_view() : domain_url.substr(0, end + 1));
}

http::Request service_request(std::string method, std::string url, std::string_view key,
                              std::chrono::milliseconds limit) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back(std::string(kKeyHeader), std::string(key));
    request.secret_header = std::string(kKeyHeader);
    request.follow_redirects = true;
    request.total_timeout = limit;
    return request;
}

std::string status_report_url(std::string_view base, const nlohmann::json& id) {
    return std::string(base) + "/api/print-jobs/" + status_report_segment(id);
}

// A string id is encoded from its own characters and any other value from its compact dump, so the
// number 42 and the string "42" give the same segment and therefore the same job key.
std::string status_report_segment(const nlohmann::json& id) {
    // Digits and the JSON words (null, true, false) need no escaping; encoding
    // them anyway keeps one rule for every value.
    std::string segment =
        id.is_string()
            ? text::percent_encode_path_segment(id.get_ref<const std::string&>())
            : text::percent_encode_path_segment(id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // Numbers skip this pass: a dot in a value such as 1.5 cannot form a dot segment of its own.
    if (!id.is_number()) {
        // A text id "." or ".." would be a dot segment, which the URL parser
        // folds away, and the report would land on another resource.
        std::string encoded;
        for (const char c : segment) encoded += c == '.' ? std::string("%2E") : std::string(1, c);
        segment = std::move(encoded);
    }
    return segment;
}

std::optional<nlohmann::json> reportable_id(const nlohmann::json& job) {
    if (!job.is_object() || !job.contains("id")) return std::nullopt;
    const nlohmann::json& id = job.at("id");
    // Example: {"id": ""} has no reportable id, while {"id": 0} and {"id": null} return their
    // value; job_key drops null separately.
    if (id.is_string() && id.get_ref<const std::string&>().empty()) return std::nullopt;
    return id;
}

std::string job_id_text(const nlohmann::json& id) { return status_report_segment(id); }

std::optional<std::string> job_key(const nlohmann::json& job) {
    const std::optional<nlohmann::json> id = reportable_id(job);
    if (!id || id->is_null()) return std::nullopt;
    return job_id_text(*id);
}

}  // namespace mirevale::jobs

namespace mirevale::jobs {

Result<nlohmann::json> parse_service_json(std::string_view text) {
    try {
        // The callback sees the depth of every parse event. Returning true keeps each value, and
        // throwing TooDeep aborts the whole parse once the depth passes 256.
        return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxJsonDepth) throw TooDeep();
            return true;
        });
    } catch (const nlohmann::json::exception& e) {
        return Error{e.what()};
    } catch (const TooDeep& e) {
        return Error{e.what()};
    }
}

}  // namespace mirevale::jobs
