// Questions to the spooler about jobs it was given: what became of a job (by
// its request id, or by the title it was given when its request id was never
// told), and releasing or withdrawing a held one. The job journal settles with
// these what a print left open. The bodies differ by platform: CUPS answers
// them all; Windows copies to a printer share, which names no job, so there
// the spooler cannot be asked and every question fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mirevale::printing {

struct SpoolerJob {
    enum class State { held, pending, processing, completed, canceled, aborted, other };
    long number = 0;    // the spooler's job number ("POS80-12" is 12)
    std::string title;  // only for the jobs of this user
    State state = State::other;
};

// Whether a print names a spooler job that can be asked about later: true with
// CUPS; false on Windows, where the copy to a printer share names none, so an
// entry the program left open there can never be settled.
bool spooler_names_jobs();

// Every job of this user the spooler still knows, finished ones included.
// Limited to tool_limits().tool.
Result<std::vector<SpoolerJob>> list_spooler_jobs();

// Releases a held job (`lp -i ID -H resume`).
Status release_spooler_job(const std::string& request_id);
// Withdraws a job; success only when the spooler confirmed it (cancelled now
// or before, or aborted).
Status cancel_spooler_job(const std::string& request_id);

// The job number of a request id ("POS80-12" -> 12), or nothing.
std::optional<long> spooler_job_number(std::string_view request_id);

// The job with that request id or title, when the list holds it.
const SpoolerJob* find_spooler_job(const std::vector<SpoolerJob>& jobs, std::string_view request_id,
                                   std::string_view title);

// Parses ipptool's CSV listing of "job-id,job-name,job-state" (header first).
std::vector<SpoolerJob> parse_spooler_listing(std::string_view csv);

}  // namespace mirevale::printing
