// The per-job print step on Windows. PDF and image jobs run on the blocking
// pool, so the poll can give them up at the time limit; a text job runs in
// place on the poll's worker thread and always ends with its own outcome,
// however long the copy takes (the copy cannot be stopped half-way anyway).
// The routes and the pool come from outside so the routing is tested here;
// print_step_windows.cpp binds the real ones.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "printing/print_step.h"
#include "support/result.h"

namespace mirevale::windows {

struct PrintRoutes {
    // Each takes the printer name first, then the URL or the text.
    std::function<Status(const std::string&, const std::string&)> pdf;
    std::function<Status(const std::string&, const std::string&)> image;
    std::function<Status(const std::string&, const std::string&)> text;
    // Hands a task to the blocking pool.
    std::function<std::future<Status>(std::function<Status()>)> submit;
};

// Waits for a PDF or image task without a limit.
Status run_print_step(const std::string& kind, const std::string& payload, const std::string& printer,
                      const PrintRoutes& routes);

// The limit counts from the start of the step. A PDF or image task still
// running at the deadline is given up (timed_out; its cancel flag is set and
// its result dropped); a text job is never given up.
printing::PrintStepResult run_print_step_limited(const std::string& kind, const std::string& payload,
                                                 const std::string& printer, const PrintRoutes& routes,
                                                 std::chrono::milliseconds limit);

}  // namespace mirevale::windows
