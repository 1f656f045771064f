// Printing the accepted jobs of a poll: group after group, job after job, each
// under its time limit; the cash drawer after a good print when configured;
// and a status report to the service for every job that printed, failed or ran
// out of time. A job whose print failed because its printer is gone is left
// unreported, as validation leaves such a job, so that the next poll retries it.
// A job with an id is claimed in the job journal before its print step starts
// and its states are committed there as the step goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "config/config.h"
#include "jobs/journal.h"
#include "jobs/engine.h"
#include "jobs/forms.h"
#include "jobs/status_reports.h"
#include "jobs/validation.h"

namespace mirevale::jobs {

// The line that explains the drawer decision for one printed job.
std::string drawer_decision_line(const Config& config);

// The journal a poll prints through; `journal` is null when none could be
// had (no configuration folder).
struct PollJournal {
    std::shared_ptr<JobJournal> journal;
    std::string service;
    std::chrono::seconds stale_after{0};
    // The journal's report count when the poll's pull began (pull_mark()).
    std::optional<std::int64_t> pull_mark;
    bool spooler_names_jobs = true;  // the engine's: false where open entries never settle
};

// Why a job handed out must not be printed now, from its journal entry; for a
// job printed before, its "done" is owed again through `reports`.
// An entry that can never be settled is shown as a failed order the first
// time a poll meets its job, and skipped without a line afterwards.
std::optional<JobSkip> journal_skip_reason(const PollJournal& journal, StatusReports& reports,
                                           const nlohmann::json& job);

void print_groups(const std::vector<PrinterGroup>& groups, const Config& config, const PrintEngine& engine,
                  StatusReports& reports, std::chrono::milliseconds print_limit, PollTally& tally,
                  const PollJournal& journal);

}  // namespace mirevale::jobs
