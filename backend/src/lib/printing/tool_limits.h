// Time limits of the spooler's tools, process-wide. The defaults are the
// program's; tests shorten them so that a hung spooler costs them milliseconds
// instead of the real limits. Every run of a tool reads the limit at its start.
#pragma once

#include <chrono>

namespace mirevale::printing {

struct ToolLimits {
    std::chrono::milliseconds tool{10'000};              // lpstat, cancel, and any spooler query
    std::chrono::milliseconds print_tool{30'000};        // lp outside a print step
    std::chrono::milliseconds withdrawal_grace{25'000};  // a step waiting for its job's withdrawal
    // Beyond a print step's limits, before another copy takes its claim for abandoned.
    std::chrono::milliseconds claim_margin{30'000};
};

ToolLimits tool_limits();
void set_tool_limits(const ToolLimits& limits);

}  // namespace mirevale::printing
