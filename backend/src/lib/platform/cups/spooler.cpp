// CUPS body of the spooler questions (macOS and Linux). lpstat shows neither a
// job's title nor a finished job's fate by number, so the listing comes from
// IPP Get-Jobs through ipptool, run like the other tools: as a child with a
// time limit, so that a hung spooler cannot hold the poll.
#include "printing/spooler.h"

#include "platform/cups/cups_tools.h"
#include "support/text.h"

namespace mirevale::printing {

namespace {

// Names this user as the requester, so that the spooler shows the titles of
// our own jobs (a private value for anyone else).
constexpr const char* kGetJobsTest = R"({
  OPERATION Get-Jobs
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR keyword which-jobs $which
  ATTR keyword requested-attributes job-id,job-name,job-state
  STATUS successful-ok
  DISPLAY job-id
  DISPLAY job-name
  DISPLAY job-state
}
)";

// One job's own record, by its number. Asking for one job makes CUPS read the
// record it keeps on disk, so a finished job's title comes back too. A job the
// spooler no longer knows is not an error here.
constexpr const char* kGetJobTest = R"({
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR name requesting-user-name $user
  ATTR keyword requested-attributes job-id,job-name,job-state
  STATUS successful-ok
  STATUS client-error-not-found
  DISPLAY job-id
  DISPLAY job-name
  DISPLAY job-state
}
)";

// ipptool's listing; its failures in the words the settling logs.
Result<std::string> run_ipptool(const std::string& test_text, const std::vector<std::string>& variables) {
    const Result<cups::IpptoolRun> run = cups::run_ipptool(test_text, variables);
    if (!run) return Error{run.error()};
    const process::Outcome& outcome = run.value().outcome;
    if (!outcome.started()) return make_error("Failed to execute ipptool: " + *outcome.start_error);
    if (outcome.timed_out) return make_error(cups::timed_out_text(run.value().command));
    if (!outcome.success()) {
        return make_error("ipptool failed: " + outcome.status_text() + " - " +
                          text::decode_utf8_lossy(outcome.stdout_bytes + outcome.stderr_bytes));
    }
    return outcome.stdout_bytes;
}

}  // namespace

bool spooler_names_jobs() { return true; }

Result<std::vector<SpoolerJob>> list_spooler_jobs(bool finished_too) {
    Result<std::string> listing =
        run_ipptool(kGetJobsTest, {std::string("which=") + (finished_too ? "all" : "not-completed")});
    if (!listing) return Error{listing.error()};
    return parse_spooler_listing(listing.value());
}

Result<std::optional<SpoolerJob>> spooler_job_record(long number) {
    Result<std::string> listing = run_ipptool(kGetJobTest, {"job=" + std::to_string(number)});
    if (!listing) return Error{listing.error()};
    for (const SpoolerJob& job : parse_spooler_listing(listing.value())) {
        if (job.number == number) return std::optional(job);
    }
    return std::optional<SpoolerJob>();
}

Status release_spooler_job(const std::string& request_id) {
    const process::Command command = cups::tool("lp", {"-i", request_id, "-H", "resume"});
    const process::Outcome outcome = process::run(command);
    if (!outcome.started()) return make_error("Failed to execute lp: " + *outcome.start_error);
    if (outcome.timed_out) return make_error(cups::timed_out_text(command));
    if (!outcome.success()) return make_error("lp failed: " + text::decode_utf8_lossy(outcome.stderr_bytes));
    return ok_status();
}

Status cancel_spooler_job(const std::string& request_id) {
    std::string why;
    switch (cups::cancel_job(request_id, why)) {
        case Withdrawal::withdrawn:
            return ok_status();
        case Withdrawal::printed:
            return make_error("job " + request_id + " is already completed");
        default:
            return make_error(why);
    }
}

}  // namespace mirevale::printing
