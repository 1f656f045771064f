// Validation of pulled jobs and their mapping to local printers: each job's
// payload and its kind, the server printer it names, the local printer that
// the configured mappings give, and whether that printer is there. Accepted
// jobs are grouped by local printer; the groups keep the order in which their
// first job appeared, and each group keeps array order.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "jobs/engine.h"
#include "jobs/forms.h"
#include "support/result.h"

namespace mirevale::jobs {

struct QueuedJob {
    std::string payload;  // exactly as received
    nlohmann::json job;   // the whole job, kept for its id
    PayloadKind kind = PayloadKind::text;
};

struct PrinterGroup {
    std::string printer;  // local printer name
    std::vector<QueuedJob> jobs;
};

// The configuration a poll uses when no file exists or its text is not a valid record.
Config fallback_poll_config();

// Reads the config.json at `path` for one poll, printing what it found (never
// logged); a missing, unreadable or invalid file gives the fallback.
Config load_poll_config(const std::string& path);

// The job's `image_path` when it is text that is not blank once trimmed.
std::optional<std::string> job_payload(const nlohmann::json& job);
// The kind by the payload's lower-cased ending; a query or fragment makes it text.
PayloadKind payload_kind(std::string_view payload);
// The `name` of the job's `printer` object when it is text (possibly empty).
std::optional<std::string> job_printer_name(const nlohmann::json& job);
// The job's `id` as received, or null when the job has none.
nlohmann::json job_id_of(const nlohmann::json& job);
bool job_has_id(const nlohmann::json& job);

// config.json's text with every non-empty `key` value masked, for printing.
std::string mask_config_key(std::string_view text);
// A rendering of an optional flag that tells true, false and unset apart.
std::string render_flag(const std::optional<bool>& flag);
// A rendering of the mappings value ("not set" when null).
std::string render_mappings(const nlohmann::json& mappings);

// Why a job must not be printed now. With `failed_printer`, the page is shown
// the job as a failed order of that printer instead of a quiet skip.
struct JobSkip {
    std::string reason;
    std::optional<std::string> failed_printer;
};

// Asked first for every job: why to skip a job that must not be printed
// again, or nothing.
using PrintedBefore = std::function<std::optional<JobSkip>(const nlohmann::json& job)>;

// Validates every job in array order, adding a result for each job that fails a
// check, and returns the groups of accepted jobs. An availability check that
// cannot run ends validation with its error text. `service` (the service's
// base address) tells one service's orders from another's, for the log line of
// a job skipped for want of a mapping, which is written once per order.
Result<std::vector<PrinterGroup>> validate_jobs(const nlohmann::json& jobs, const Config& config,
                                                const PrintEngine& engine, PollTally& tally,
                                                const PrintedBefore& printed_before = {},
                                                std::string_view service = {});

// Forgets which orders' mapping lines were logged (tests start each case afresh).
void forget_unmapped_orders_for_testing();

}  // namespace mirevale::jobs
