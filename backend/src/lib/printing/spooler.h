// Questions to the spooler about jobs it was given: what became of a job (by
// its request id, or by the title it was given when its request id was never
// told), and releasing or withdrawing a held one. The job journal settles with
// these what a print left open. The bodies differ by platform: CUPS answers
// them all; Windows copies to a printer share, which names no job, so there
// the spooler cannot be asked and every question fails.
#pragma once

#include <functional>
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

// Every job of this user the spooler still knows, finished ones included
// unless `finished_too` is false (then only held, pending and processing
// ones: a much shorter list where CUPS keeps a long history). Limited to
// tool_limits().tool.
Result<std::vector<SpoolerJob>> list_spooler_jobs(bool finished_too = true);

// The spooler's own record of one job, by its number: also the title that
// the list leaves out for a finished job. Nothing when the spooler no longer
// knows the job. Limited to tool_limits().tool.
Result<std::optional<SpoolerJob>> spooler_job_record(long number);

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

// The job that bears `title`: listed under it, or numbered as `request_id`
// and given that title in its own record (`record`), which is asked only when
// the list leaves the title out (a finished job). A job that bears another
// title is never the one, whatever its number: after a crash CUPS gives the
// numbers of the jobs it lost to new ones. Without a title, the job numbered
// as `request_id`. An error when the record could not be read.
using SpoolerRecord = std::function<Result<std::optional<SpoolerJob>>(long number)>;
Result<std::optional<SpoolerJob>> find_titled_job(const std::vector<SpoolerJob>& jobs, std::string_view request_id,
                                                  std::string_view title, const SpoolerRecord& record);

// What a release of a held job came to. A release goes by number alone, and a
// spooler that lost the held job (killed before it saved it) gives that
// number to the next job it takes, another program's as well: the release
// then reaches that job. So once the spooler accepted the release, the job's
// own record is asked again, and the release counts only on a job that still
// bears the title.
struct ReleaseConfirmation {
    enum class Kind {
        // Accepted on the job that bears the title; or on a job that has left
        // the spooler since, which a spooler keeping no history does with a
        // job as soon as it printed.
        released,
        // Accepted, but the number names a job under another title now: the
        // held job was lost, and the release reached another program's job.
        not_ours,
        // Accepted, but the job's record could not be read: `error`.
        unconfirmed,
        // Refused, or not answered: `error`. It may have taken effect all the
        // same; what became of the job is for the spooler to say.
        refused,
    };
    Kind kind = Kind::refused;
    std::string error;
};
using SpoolerRelease = std::function<Status(const std::string& request_id)>;
// Releases the held job `request_id` with `release` and confirms it with the
// job's `record`, as above. Every release of a held job goes through here.
ReleaseConfirmation release_and_confirm(const std::string& request_id, std::string_view title,
                                        const SpoolerRelease& release, const SpoolerRecord& record);

// The ipp: URI of the scheduler the CUPS tools use, from libcups' choice of
// server (a host, or the path of a local socket, which goes percent-encoded
// into the host) and its port.
std::string scheduler_uri_for(std::string_view server, int port);

// One line of ipptool's CSV split into fields; a field may be quoted, with ""
// for a quote (a value of several keywords comes quoted, comma-separated).
std::vector<std::string> csv_fields(std::string_view line);

// Parses ipptool's CSV listing of "job-id,job-name,job-state" (header first).
std::vector<SpoolerJob> parse_spooler_listing(std::string_view csv);

}  // namespace mirevale::printing
