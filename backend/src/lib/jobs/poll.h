// One poll of the service's job queue: pull the pending jobs, validate and map
// them, print them, report each printed or failed job, and answer the page with
// a PollReply or a PollSummary.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jobs/engine.h"
#include "jobs/service.h"
#include "support/result.h"

namespace mirevale::jobs {

// The error text a poll is refused with while another poll still runs.
inline constexpr std::string_view kPollBusyText = "Another poll is still running; this poll was not started";

inline constexpr std::chrono::milliseconds kPrintStepLimit{30'000};

struct PollOptions {
    PrintEngine engine;
    std::chrono::milliseconds request_limit = kServiceRequestLimit;
    std::chrono::milliseconds print_limit = kPrintStepLimit;
};

// Runs on the worker pool (the command registry's task). Only one poll runs at
// a time in the process: a second one is refused at once with kPollBusyText,
// so a job pulled by one poll can never be printed by an overlapping one.
Result<nlohmann::json> poll_print_jobs(std::string_view domain_url, std::string_view key, const PollOptions& options);
// The same with the CUPS engine and the standard limits.
Result<nlohmann::json> poll_print_jobs(std::string_view domain_url, std::string_view key);

}  // namespace mirevale::jobs
