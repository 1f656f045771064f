/*
 * Reads the spooler's CSV answers and ties a print request to its spooler job. csv_fields splits
 * one line; parse_spooler_listing turns a listing into SpoolerJob rows; spooler_job_number reads
 * the number at the end of a request id. find_spooler_job and find_titled_job match by number or
 * title, and only consult the per-job record callback when the listing shows the numbered job
 * without a title. release_and_confirm releases a job and then rereads its record to decide
 * whether the released job was ours.
 */
#include "printing/spooler.h"

#include <cctype>
#include <charconv>

namespace mirevale::printing {

namespace {

// Any state word not listed here, including an empty one, becomes other; processing-stopped counts
// as processing.
SpoolerJob::State state_of(std::string_view word) {
    if (word == "pending-held") return SpoolerJob::State::held;
    if (word == "pending") return SpoolerJob::State::pending;
    if (word == "processing" || word == "processing-stopped") return SpoolerJob::State::processing;
    if (word == "completed") return SpoolerJob::State::completed;
    if (word == "canceled") return SpoolerJob::State::canceled;
    if (word == "aborted") return SpoolerJob::State::aborted;
    return SpoolerJob::State::other;
}

}  // namespace

// Begins with one empty field, so an empty line gives one empty field. Quotes are dropped, commas
// inside them are kept, and nothing is trimmed: a,"b,""c""" gives a and b,"c". An unclosed quote
// runs to the end of the line.
std::vector<std::string> csv_fields(std::string_view line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A doubled quote inside quotes stands for one literal quote.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::optional<long> spooler_job_number(std::string_view request_id) {
    // The number after the last dash: "office-42" gives 42 and "42" gives 42. "office-", a sign,
    // trailing text, an overflow or zero give no number.
    const std::size_t dash = request_id.rfind('-');
    const std::string_view digits = dash == std::string_view::npos ? request_id : request_id.substr(dash + 1);
    long number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number <= 0) return std::nullopt;
    return number;
}

const SpoolerJob* find_spooler_job(const std::vector<SpoolerJob>& jobs, std::string_view request_id,
                                   std::string_view title) {
    // A readable number decides on its own; the title is matched only when there is no number, and
    // an empty title then matches nothing.
    const std::optional<long> number = request_id.empty() ? std::nullopt : spooler_job_number(request_id);
    for (const SpoolerJob& job : jobs) {
        if (number ? job.number == *number : (!title.empty() && job.title == title)) return &job;
    }
    return nullptr;
}

Result<std::optional<SpoolerJob>> find_titled_job(const std::vector<SpoolerJob>& jobs, std::string_view request_id,
                                                  std::string_view title, const SpoolerRecord& record) {
    // Without a title, only the number can match.
    if (title.empty()) {
        const SpoolerJob* job = find_spooler_job(jobs, request_id, {});
        return job != nullptr ? std::optional(*job) : std::nullopt;
    }
    // A job listed under the title wins, even over a different number.
    for (const SpoolerJob& job : jobs) {
        if (job.title == title) return std::optional(job);
    }
    const std::optional<long> number = request_id.empty() ? std::nullopt : spooler_job_number(request_id);
    if (!number) return std::optional<SpoolerJob>();
    const SpoolerJob* listed = find_spooler_job(jobs, request_id, {});
    // Only a numbered job that the listing shows without a title gets looked up in its own record;
    // one listed under another title is not ours.
    if (listed == nullptr || !listed->title.empty()) return std::optional<SpoolerJob>();
    // Without the record the match cannot be decided, so this is an error rather than no job.
    if (!record) return Error{"the spooler's record of job " + std::to_string(*number) + " cannot be read"};
    Result<std::optional<SpoolerJob>> own = record(*number);
    if (!own) return own;
    // The record must show the same title for the job to count as ours.
    if (own.value() && own.value()->title == title) return own;
    return std::optional<SpoolerJob>();
}

ReleaseConfirmation release_and_confirm(const std::string& request_id, std::string_view title,
                                        const SpoolerRelease& release, const SpoolerRecord& record) {
    // A missing release callback counts as a refusal.
    const Status released = release ? release(request_id) : Status(Error{"no spooler"});
    if (!released) return {ReleaseConfirmation::Kind::refused, released.error()};
    const std::optional<long> number = spooler_job_number(request_id);
    // From here on the release has happened; only its confirmation can fail.
    if (!number) return {ReleaseConfirmation::Kind::unconfirmed, "its number cannot be read"};
    if (!record) return {ReleaseConfirmation::Kind::unconfirmed, "the spooler's record of the job cannot be read"};
    const Result<std::optional<SpoolerJob>> own = record(*number);
    if (!own) return {ReleaseConfirmation::Kind::unconfirmed, own.error()};
    // Gone: printed and dropped at once by a spooler that keeps no history.
    // Only a crash between the title check and the release whose new job
    // under the same number also printed in that moment would look the same;
    // nothing the spooler keeps tells the two apart.
    if (!own.value() || own.value()->title == title) return {ReleaseConfirmation::Kind::released, {}};
    // Still recorded, but under another title, so the number now belongs to someone else's job.
    return {ReleaseConfirmation::Kind::not_ours, {}};
}

std::string scheduler_uri_for(std::string_view server, int port) {
    static const char* digits = "0123456789ABCDEF";
    if (!server.empty() && server.front() == '/') {
        std::string host;
        for (const unsigned char c : server) {
            if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
                host += static_cast<char>(c);
            } else {
                host += '%';
                host += digits[c >> 4];
                host += digits[c & 0xF];
            }
        }
        return "ipp://" + host + "/";
    }
    std::string host(server.empty() ? std::string_view("localhost") : server);
    // An IPv6 address goes in brackets.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "ipp://" + host + ":" + std::to_string(port > 0 ? port : 631) + "/";
}

// The first non-empty line is the header and is skipped. CRLF line ends are accepted, and rows
// with fewer than three fields or an unreadable job number are dropped.
std::vector<SpoolerJob> parse_spooler_listing(std::string_view csv) {
    std::vector<SpoolerJob> jobs;
    std::size_t start = 0;
    bool header = true;
    while (start < csv.size()) {
        std::size_t end = csv.find('\n', start);
        if (end == std::string_view::npos) end = csv.size();
        std::string_view line = csv.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (header) {
            header = false;
            continue;
        }
        const std::vector<std::string> fields = csv_fields(line);
        if (fields.size() < 3) continue;
        const std::optional<long> number = spooler_job_number(fields[0]);
        if (!number) continue;
        // The fields are the job's request id, its title and its state word.
        jobs.push_back(SpoolerJob{*number, fields[1], state_of(fields[2])});
    }
    return jobs;
}

}  // namespace mirevale::printing
