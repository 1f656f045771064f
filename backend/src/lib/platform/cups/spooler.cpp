// CUPS body of the spooler questions (macOS and Linux). lpstat shows neither a
// job's title nor a finished job's fate by number, so the jobs are asked over
// IPP, in this process, within the same limit as a tool run, so that a hung
// spooler cannot hold the poll.
#include "printing/spooler.h"

#include <limits>
#include <string_view>

#include "platform/cups/cups_tools.h"
#include "support/text.h"

namespace mirevale::printing {

namespace {

SpoolerJob::State job_state(int value) {
    switch (value) {
        case IPP_JSTATE_HELD:
            return SpoolerJob::State::held;
        case IPP_JSTATE_PENDING:
            return SpoolerJob::State::pending;
        case IPP_JSTATE_PROCESSING:
        case IPP_JSTATE_STOPPED:
            return SpoolerJob::State::processing;
        case IPP_JSTATE_COMPLETED:
            return SpoolerJob::State::completed;
        case IPP_JSTATE_CANCELED:
            return SpoolerJob::State::canceled;
        case IPP_JSTATE_ABORTED:
            return SpoolerJob::State::aborted;
        default:
            return SpoolerJob::State::other;
    }
}

// The job groups of an answer, in order; a group without a job-id is left out.
std::vector<SpoolerJob> jobs_of(ipp_t* response) {
    std::vector<SpoolerJob> jobs;
    ipp_attribute_t* attr = ippFirstAttribute(response);
    while (attr != nullptr) {
        while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_JOB) attr = ippNextAttribute(response);
        if (attr == nullptr) break;
        SpoolerJob job;
        bool numbered = false;
        for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_JOB; attr = ippNextAttribute(response)) {
            const char* name = ippGetName(attr);
            if (name == nullptr) continue;
            const std::string_view n(name);
            if (n == "job-id" && ippGetValueTag(attr) == IPP_TAG_INTEGER) {
                job.number = ippGetInteger(attr, 0);
                numbered = true;
            } else if (n == "job-name") {
                const char* title = ippGetString(attr, 0, nullptr);
                job.title = title != nullptr ? title : "";
            } else if (n == "job-state" && ippGetValueTag(attr) == IPP_TAG_ENUM) {
                job.state = job_state(ippGetInteger(attr, 0));
            }
        }
        if (numbered) jobs.push_back(std::move(job));
    }
    return jobs;
}

// Names this user as the requester, so that the spooler shows the titles of
// our own jobs (a private value for anyone else).
ipp_t* job_request(ipp_op_t operation) {
    ipp_t* request = ippNewRequest(operation);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, cups::scheduler_uri().c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kWanted[] = {"job-id", "job-name", "job-state"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);
    return request;
}

// The answer, or the failure in the words the settling logs. A job the
// spooler does not know is an answer when `not_found_answers`.
Result<std::shared_ptr<ipp_t>> ask(ipp_t* request, bool not_found_answers) {
    cups::IppExchange exchange = cups::ipp_exchange(request, "/");
    if (exchange.timed_out) return make_error(cups::query_timed_out_text());
    if (!exchange.response) return make_error("ipptool failed: " + exchange.error);
    const ipp_status_t status = ippGetStatusCode(exchange.response.get());
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && !(not_found_answers && status == IPP_STATUS_ERROR_NOT_FOUND)) {
        const char* message = cupsLastErrorString();
        return make_error(std::string("ipptool failed: ") + ippErrorString(status) +
                          (message != nullptr && *message != '\0' ? std::string(" - ") + message : std::string()));
    }
    return std::move(exchange.response);
}

}  // namespace

bool spooler_names_jobs() { return true; }

Result<std::vector<SpoolerJob>> list_spooler_jobs(bool finished_too) {
    ipp_t* request = job_request(IPP_OP_GET_JOBS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                 finished_too ? "all" : "not-completed");
    Result<std::shared_ptr<ipp_t>> answer = ask(request, false);
    if (!answer) return Error{answer.error()};
    return jobs_of(answer.value().get());
}

Result<std::optional<SpoolerJob>> spooler_job_record(long number) {
    // IPP numbers jobs with 32-bit integers: no job bears another number.
    if (number <= 0 || number > std::numeric_limits<int>::max()) return std::optional<SpoolerJob>();
    ipp_t* request = job_request(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(number));
    Result<std::shared_ptr<ipp_t>> answer = ask(request, true);
    if (!answer) return Error{answer.error()};
    for (const SpoolerJob& job : jobs_of(answer.value().get())) {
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
