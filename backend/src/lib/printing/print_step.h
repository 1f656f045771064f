// The per-job print step: one polled job printed by the route its payload kind
// names. Every route's blocking work runs on the blocking pool so that the
// caller (the poll, on a worker thread) can notice the end of the time limit.
#pragma once

#include <chrono>
#include <string>

#include "printing/cancel.h"
#include "support/result.h"

namespace mirevale::printing {

inline constexpr std::chrono::milliseconds kPrintStepLimit{30'000};
// "Print operation timed out after 30 seconds"
extern const char* const kPrintStepTimedOutText;
// A step whose print tool was not over well after the limit.
extern const char* const kPrintStepUnsettledText;

// Kind "pdf", "image" or "text" (exact); waits for the route without a limit.
// Runs on a worker thread; the route runs on the blocking pool.
Status process_print_job(const std::string& kind, const std::string& payload, const std::string& printer);

// unsettled: the job may or may not print (the spooler would not say), so it
// must be reported neither "done" nor "failed" yet.
enum class PrintStepOutcome { printed, failed, timed_out, unsettled };

struct PrintStepResult {
    PrintStepOutcome outcome = PrintStepOutcome::printed;
    std::string error;       // failed, unsettled: the step's error text; timed_out: kPrintStepTimedOutText
    std::string request_id;  // unsettled: the spooler's request id when one was told
};

// The step under a time limit counted from its start, download included. When
// the limit passes first the abandoned task gets its cancel flag set (its
// download stops, no print tool starts after it). Before any print tool
// started, the result is timed_out at once and the task's own result is
// dropped without any line. A print tool still running is ended at the limit
// and its spooler job withdrawn first: the result is timed_out when nothing of
// it can print, printed when the spooler had already finished the job, and
// unsettled (with the tool's text, or kPrintStepUnsettledText) when the spooler
// would not say. `hooks` tie the step to its job journal entry; their
// `finished` is called when the step's task ends. Runs on a worker thread.
PrintStepResult process_print_job_limited(const std::string& kind, const std::string& payload,
                                          const std::string& printer,
                                          std::chrono::milliseconds limit = kPrintStepLimit,
                                          const StepJournalHooks& hooks = {});

}  // namespace mirevale::printing
