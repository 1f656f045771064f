// The file in which earlier versions kept printed jobs whose "done" report had
// not reached the service. The job journal (journal.h) took its place: a file
// left by an earlier version is moved into the journal once, then removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mirevale::jobs {

inline constexpr std::string_view kPendingReportsFileName = "pending-reports.json";

struct PendingReport {
    std::string service;             // the service's base URL, so that another service never matches
    std::string id;                  // the job id's JSON text (the journal keys it otherwise)
    std::string printer;             // the local printer that printed it
    std::string printed_at;          // as sent in the first "done" report
    std::int64_t remembered_at = 0;  // Unix seconds

    bool operator==(const PendingReport&) const = default;
};

class PendingReports {
public:
    // A job still pending after this long is given up on; the service has
    // surely been told by other means by then.
    static constexpr std::chrono::seconds kMaxAge{std::chrono::hours(24 * 14)};

    // Reads the file at `path`. A missing file holds nothing; a damaged one is
    // logged and read as holding nothing (the next change replaces it).
    // Entries older than kMaxAge at `now` are dropped.
    static PendingReports load(std::string path, std::int64_t now);
    static PendingReports load(std::string path);

    const std::vector<PendingReport>& entries() const { return entries_; }

private:
    explicit PendingReports(std::string path) : path_(std::move(path)) {}

    std::string path_;
    std::vector<PendingReport> entries_;  // oldest first
};

// pending-reports.json in the folder of `config_path`.
std::string pending_reports_path(std::string_view config_path);

class JobJournal;

// Moves the file beside `config_path`, when there is one, into `journal` and
// removes it once the journal holds its entries for good. A journal that
// stays locked is not waited on entry by entry: the file stays for the next
// start.
void import_pending_reports(JobJournal& journal, const std::string& config_path);

}  // namespace mirevale::jobs
