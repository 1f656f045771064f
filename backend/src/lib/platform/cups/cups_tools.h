// How the CUPS bodies start the CUPS command-line tools. Every run has a time
// limit: a hung spooler leaves lpstat, lp and cancel waiting for ever.
#pragma once

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printing/cancel.h"
#include "printing/printers.h"
#include "printing/tool_limits.h"
#include "support/process.h"
#include "support/result.h"

namespace mirevale::printing::cups {

// LC_ALL=C: the tools translate their output from the user's locale, and the
// listing is parsed by its English words. Limited to tool_limits().tool.
process::Command tool(std::string program, std::vector<std::string> args);

// "lpstat timed out after 10 seconds" (whole seconds, rounded up).
std::string timed_out_text(const std::string& program, std::chrono::milliseconds limit);
std::string timed_out_text(const process::Command& command);

// Hands `file` to `printer` with lp and the given options, within the limit of
// the print step running on this thread, and never longer than
// tool_limits().print_tool (lp outside a step: manual commands, the drawer pulse). The outcome is
// lp's own for the caller to judge. An error means lp was not started (the
// step was abandoned: kCancelledText) or was ended at the limit ("lp timed out
// after N seconds", with what became of its spooler job when the spooler did
// not say).
//
// The job is submitted held and released only once lp has told its request id.
// So a job made by an lp ended at the limit can never print: it is either held
// (lp ended before telling its id: it is found by its title, when the step
// gave one, and cancelled) or cancelled by that id. When a release fails or
// times out, or a cancel is not confirmed, the spooler is asked what became of
// the job: finished, or released and on its way, counts as printed; held is
// cancelled; when it cannot tell, the step's control is told that the outcome
// is unknown, and the error says so. An accepted release counts only when the
// job's record, asked again, still bears the step's title
// (release_and_confirm); otherwise the outcome is unknown too.
Result<process::Outcome> submit(const std::string& printer, const std::vector<std::string>& options,
                                const std::string& file);

// Cancels the job by its request id: withdrawn when the spooler confirmed it
// (now, or it was cancelled or aborted before), printed when it had already
// finished it, unknown otherwise (with the reason in `why`).
Withdrawal cancel_job(const std::string& request_id, std::string& why);

// The ipp: URI of the scheduler lp, cancel and lpstat talk to, as libcups
// chooses it for them, asked afresh each time as each run of those tools does.
std::string scheduler_uri();

// What the spooler says of one queue, asked over IPP in this process (its
// printer-state, its reasons and whether it accepts jobs), not read from
// lpstat's words. Limited to tool_limits().tool; a time-out is told in the
// words the query tool gave before, which users and logs already know.
struct QueueAnswer {
    enum class Kind {
        answered,   // `state` holds the answer (absent also when the spooler could not be reached or refused)
        not_asked,  // the question could not be put: `error` says why
        timed_out,  // the spooler did not answer within the limit: `error` says so
    };
    Kind kind = Kind::answered;
    QueueState state = QueueState::absent;
    std::string error;
};
// Asks afresh, and keeps the answer for the print steps that follow.
QueueAnswer ask_queue_state(const std::string& printer);

// The answer a print step goes by: for a job that will be held (and its
// queue asked again before the release), the one given for this queue within
// the last few seconds (to the poll's validation, or before the step before),
// asked afresh only when there is none that recent; for any other, a fresh
// one. A failed step forgets it.
QueueAnswer recent_queue_state(const std::string& printer);
void forget_queue_state(const std::string& printer);

// One IPP request to the scheduler lp uses (cupsServer(): CUPS_SERVER, a host
// or a local socket's path, else client.conf, else the local default), with
// the encryption the tools would use, within tool_limits().tool. `response`
// is null when none came: `timed_out`, or `error` says why. Takes `request`.
struct IppExchange {
    std::shared_ptr<ipp_t> response;
    bool timed_out = false;
    std::string error;
};
IppExchange ipp_exchange(ipp_t* request, const std::string& resource);
// "ipptool timed out after 10 seconds": the words a spooler that does not
// answer has always been reported in.
std::string query_timed_out_text();

// For the print roads that leave an unknown queue to lp (text, PDF): the error
// text when the spooler says the queue is stopped or not accepting jobs (a job
// handed to it would wait there, not print), or did not answer in time.
std::optional<std::string> stopped_queue_refusal(const std::string& printer);

// The request id in lp's "request id is POS80-12 (1 file(s))"; "" when absent.
std::string request_id(const std::string& lp_output);

}  // namespace mirevale::printing::cups
