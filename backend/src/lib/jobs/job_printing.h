// Printing the accepted jobs of a poll: group after group, job after job, each
// under its time limit; the cash drawer after a good print when configured;
// and a status report to the service for every job that printed, failed or ran
// out of time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "jobs/engine.h"
#include "jobs/forms.h"
#include "jobs/service.h"
#include "jobs/validation.h"

namespace mirevale::jobs {

struct ServiceTarget {
    std::string base;  // domainUrl without trailing "/"
    std::string key;
    std::chrono::milliseconds request_limit = kServiceRequestLimit;
};

// The line that explains the drawer decision for one printed job.
std::string drawer_decision_line(const Config& config);

void print_groups(const std::vector<PrinterGroup>& groups, const Config& config, const PrintEngine& engine,
                  const ServiceTarget& target, std::chrono::milliseconds print_limit, PollTally& tally);

}  // namespace mirevale::jobs
