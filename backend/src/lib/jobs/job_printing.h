// Printing the accepted jobs of a poll: group after group, job after job, each
// under its time limit; the cash drawer after a good print when configured;
// and a status report to the service for every job that printed, failed or ran
// out of time. A job whose print failed because its printer is gone is left
// unreported, as validation leaves such a job, so that the next poll retries it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "jobs/engine.h"
#include "jobs/forms.h"
#include "jobs/status_reports.h"
#include "jobs/validation.h"

namespace mirevale::jobs {

// The line that explains the drawer decision for one printed job.
std::string drawer_decision_line(const Config& config);

void print_groups(const std::vector<PrinterGroup>& groups, const Config& config, const PrintEngine& engine,
                  StatusReports& reports, std::chrono::milliseconds print_limit, PollTally& tally);

}  // namespace mirevale::jobs
