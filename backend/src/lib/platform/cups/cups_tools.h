// How the CUPS bodies start the CUPS command-line tools. Every run has a time
// limit: a hung spooler leaves lpstat, lp and cancel waiting for ever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/result.h"

namespace mirevale::printing::cups {

// lpstat and cancel.
inline constexpr std::chrono::milliseconds kToolLimit{10'000};
// lp outside a print step (which gives its own limit): the manual commands and
// the drawer pulse after a polled job.
inline constexpr std::chrono::milliseconds kPrintToolLimit{30'000};

// LC_ALL=C: the tools translate their output from the user's locale, and the
// listing is parsed by its English words. Limited to kToolLimit.
process::Command tool(std::string program, std::vector<std::string> args);

// "lpstat timed out after 10 seconds" (whole seconds, rounded up).
std::string timed_out_text(const std::string& program, std::chrono::milliseconds limit);
std::string timed_out_text(const process::Command& command);

// Hands `file` to `printer` with lp and the given options, within the limit of
// the print step running on this thread, and never longer than kPrintToolLimit. The outcome is
// lp's own for the caller to judge. An error means lp was not started (the
// step was abandoned: kCancelledText) or was ended at the limit ("lp timed out
// after N seconds", with what became of its spooler job when the spooler did
// not say).
//
// The job is submitted held and released only once lp has told its request id.
// So a job made by an lp ended at the limit can never print: it is either held
// (lp ended before telling its id) or cancelled by that id. A job the spooler
// had already finished counts as printed.
Result<process::Outcome> submit(const std::string& printer, const std::vector<std::string>& options,
                                const std::string& file);

// The request id in lp's "request id is POS80-12 (1 file(s))"; "" when absent.
std::string request_id(const std::string& lp_output);

}  // namespace mirevale::printing::cups
