#include "platform/cups/cups_tools.h"

#include <cups/cups.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "printing/cancel.h"
#include "printing/raw_print.h"
#include "printing/spooler.h"
#include "support/text.h"

namespace mirevale::printing::cups {

namespace {

using Clock = std::chrono::steady_clock;

process::Command lp(std::vector<std::string> args, Clock::time_point deadline) {
    process::Command command = tool("lp", std::move(args));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Zero would mean no limit at all.
    command.timeout = std::max(left, std::chrono::milliseconds(1));
    return command;
}

// What the spooler says became of the job with this request id (or, without
// one, with this title), after a release or cancel that did not settle it. A
// held job is cancelled, unless `release_sent`: a release lp that was ended
// at its limit may have sent its request, and the spooler may still act on it.
// Cancelling then could meet the job already printing, and a job cancelled
// while it prints may be on paper all the same; such a job is left for the
// next poll to settle.
Withdrawal ask_spooler(const std::string& id, const std::string& title, std::string& why,
                       bool release_sent = false) {
    const Result<std::vector<SpoolerJob>> jobs = list_spooler_jobs();
    if (!jobs) {
        why = jobs.error();
        return Withdrawal::unknown;
    }
    const Result<std::optional<SpoolerJob>> found = find_titled_job(jobs.value(), id, title, spooler_job_record);
    if (!found) {
        why = found.error();
        return Withdrawal::unknown;
    }
    const std::optional<SpoolerJob>& job = found.value();
    if (!job) {
        if (id.empty()) return Withdrawal::withdrawn;  // lp never made it
        why = "the spooler does not know job " + id;
        return Withdrawal::unknown;
    }
    switch (job->state) {
        case SpoolerJob::State::completed:
        case SpoolerJob::State::processing:
        case SpoolerJob::State::pending:
            return Withdrawal::printed;
        case SpoolerJob::State::canceled:
        case SpoolerJob::State::aborted:
            return Withdrawal::withdrawn;
        case SpoolerJob::State::held: {
            const std::string number = id.empty() ? std::to_string(job->number) : id;
            if (release_sent) {
                why = "job " + number + " is still held, and its release may still take effect";
                return Withdrawal::unknown;
            }
            std::string cancel_why;
            const Withdrawal cancelled = cancel_job(number, cancel_why);
            if (cancelled == Withdrawal::unknown) why = cancel_why;
            return cancelled;
        }
        case SpoolerJob::State::other:
            break;
    }
    why = "the spooler gave job " + id + " an unknown state";
    return Withdrawal::unknown;
}

// The step's control, when the tool runs inside a print step.
StepControl* control() { return current_step_control(); }

std::string step_title() {
    const StepControl* c = control();
    return c != nullptr ? c->hooks().title : std::string();
}

void outcome_unknown(const std::string& id) {
    if (StepControl* c = control()) c->mark_outcome_unknown(id);
}

process::Outcome success_outcome() {
    process::Outcome printed;
    printed.exited_normally = true;
    return printed;
}

// lp was ended at the limit; `id` is its job's request id when it told one.
// `released`: it was the release that was ended. `unheld`: the job was
// submitted without a hold, so without an id nothing tells whether it exists.
Result<process::Outcome> after_time_out(const process::Command& command, const std::string& id, bool released,
                                        bool unheld = false) {
    std::string why;
    Withdrawal withdrawal = Withdrawal::unknown;
    if (unheld && id.empty()) {
        why = "lp was ended before it told the request id of its job";
    } else if (released) {
        // The release may have taken effect before lp was ended, or still may.
        withdrawal = ask_spooler(id, step_title(), why, true);
    } else if (id.empty()) {
        withdrawal = step_title().empty() ? Withdrawal::withdrawn : ask_spooler({}, step_title(), why);
    } else {
        withdrawal = cancel_job(id, why);
        if (withdrawal == Withdrawal::unknown) withdrawal = ask_spooler(id, step_title(), why);
    }
    if (StepControl* c = control()) c->record(withdrawal);
    if (withdrawal == Withdrawal::printed) return success_outcome();
    std::string error = timed_out_text(command);
    if (withdrawal == Withdrawal::unknown) {
        outcome_unknown(id);
        const std::string job = id.empty() ? std::string("(no request id)") : id;
        error += released ? "; the spooler did not say what became of job " + job + ": " + why
                          : "; the spooler did not confirm that job " + job + " was cancelled: " + why;
    }
    return make_error(std::move(error));
}

// Withdraws a held job that must not print (the claim is no longer ours, or
// its id could not be recorded), saying what became of it.
Result<process::Outcome> withdraw_held(const std::string& id, const std::string& why_not) {
    std::string why;
    switch (cancel_job(id, why)) {
        case Withdrawal::withdrawn:
            return make_error(why_not + "; held job " + id + " withdrawn");
        case Withdrawal::printed:
            // Someone released it before the cancel came: it is on paper, and
            // whoever did answers for it; this step reports nothing.
            outcome_unknown(id);
            return make_error(why_not + "; held job " + id + " had already printed");
        default:
            outcome_unknown(id);
            return make_error(why_not + "; held job " + id + " could not be withdrawn: " + why);
    }
}

// Why the held job `id` must not be released, or nothing when the spooler's
// own record shows it held under `title`. The record names its owner, so that
// the spooler shows the title.
std::optional<std::string> held_job_is_not_ours(const std::string& id, const std::string& title) {
    const std::optional<long> number = spooler_job_number(id);
    if (!number) return "its number cannot be read";
    const Result<std::optional<SpoolerJob>> record = spooler_job_record(*number);
    if (!record) return "the spooler could not be asked whether it is ours: " + record.error();
    if (!record.value()) return "the spooler no longer knows it";
    if (record.value()->title != title) return "the spooler gave its number to another job";
    if (record.value()->state != SpoolerJob::State::held) return "it is no longer held";
    return std::nullopt;
}

}  // namespace

process::Command tool(std::string program, std::vector<std::string> args) {
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env.emplace_back("LC_ALL", "C");
    command.timeout = tool_limits().tool;
    return command;
}

// CUPS_SERVER, else ServerName in ~/.cups/client.conf or /etc/cups/client.conf,
// else the local socket when there is one, else localhost.
std::string scheduler_uri() {
    cupsSetServer(nullptr);
    return scheduler_uri_for(cupsServer(), ippPort());
}

namespace {

int keep_waiting(http_t*, void* deadline) {
    return Clock::now() < *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}

const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

}  // namespace

std::string query_timed_out_text() { return timed_out_text("ipptool", tool_limits().tool); }

IppExchange ipp_exchange(ipp_t* request, const std::string& resource) {
    std::unique_ptr<ipp_t, IppDelete> owned(request);
    const Clock::time_point deadline = Clock::now() + tool_limits().tool;
    IppExchange exchange;
    // Read afresh, as each run of lp does: CUPS_SERVER may have changed.
    cupsSetServer(nullptr);
    // A spooler that asks for a password gets none: libcups' own fallback
    // would prompt on a terminal, and these questions need no rights.
    cupsSetPasswordCB2(no_password, nullptr);
    const std::string server = cupsServer();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    http_t* http = httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(std::clamp<long long>(left, 1, 3'600'000)), nullptr);
    if (http == nullptr) {
        exchange.timed_out = Clock::now() >= deadline;
        if (!exchange.timed_out) exchange.error = cupsLastErrorString() != nullptr ? cupsLastErrorString() : "";
        return exchange;
    }
    // Every wait on the spooler ends at the deadline: a stopped cupsd still
    // accepts the connection and then never answers.
    httpSetTimeout(http, 0.1, keep_waiting, const_cast<Clock::time_point*>(&deadline));
    ipp_t* response = cupsDoRequest(http, owned.release(), resource.c_str());
    httpClose(http);
    if (response != nullptr) {
        exchange.response.reset(response, IppDelete{});
    } else if (Clock::now() >= deadline) {
        exchange.timed_out = true;
    } else {
        exchange.error = cupsLastErrorString() != nullptr ? cupsLastErrorString() : "no answer";
    }
    return exchange;
}

namespace {

QueueState queue_state_of(ipp_t* response) {
    // A queue the spooler does not know is answered with no printer attributes.
    if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) return QueueState::absent;
    ipp_attribute_t* state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
    ipp_attribute_t* reasons = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD);
    ipp_attribute_t* accepting = ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    if (state == nullptr && reasons == nullptr && accepting == nullptr) return QueueState::absent;
    if (state != nullptr && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED) return QueueState::stopped;
    // A queue stopped while a job prints may still say "processing" for it.
    for (int i = 0; reasons != nullptr && i < ippGetCount(reasons); ++i) {
        const char* reason = ippGetString(reasons, i, nullptr);
        if (reason != nullptr && std::string_view(reason) == "paused") return QueueState::stopped;
    }
    if (accepting != nullptr && ippGetBoolean(accepting, 0) == 0) return QueueState::stopped;
    return QueueState::ready;
}

// The last answer of each queue, for the print steps of a poll. Kept only a
// few seconds: a queue stopped since is caught by the question before each
// held job's release, and a step that fails asks again.
constexpr std::chrono::seconds kRecentAnswer{5};

struct Remembered {
    QueueAnswer answer;
    Clock::time_point at;
};

std::mutex& memo_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, Remembered>& memo() {
    static std::map<std::string, Remembered> m;
    return m;
}

}  // namespace

QueueAnswer ask_queue_state(const std::string& printer) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string resource = "/printers/" + text::percent_encode_path_segment(printer);
    const std::string uri = scheduler_uri() + resource.substr(1);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    static const char* const kWanted[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);

    const IppExchange exchange = ipp_exchange(request, resource);
    QueueAnswer answer;
    if (exchange.timed_out) {
        answer.kind = QueueAnswer::Kind::timed_out;
        answer.error = query_timed_out_text();
        forget_queue_state(printer);
        return answer;
    }
    // No answer at all: the spooler could not be reached, as lpstat fails
    // then; the queue cannot be used.
    if (exchange.response) answer.state = queue_state_of(exchange.response.get());
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(memo_mutex());
    // Names come from commands too: only the answers still of use are kept.
    std::erase_if(memo(), [now](const auto& entry) { return now - entry.second.at >= kRecentAnswer; });
    memo()[printer] = Remembered{answer, now};
    return answer;
}

QueueAnswer recent_queue_state(const std::string& printer) {
    // Only a job that is held has its queue asked again before its release;
    // one handed over at once (the drawer pulse, a test print) goes by a
    // fresh answer.
    if (step_title().empty()) return ask_queue_state(printer);
    {
        std::lock_guard lock(memo_mutex());
        const auto found = memo().find(printer);
        if (found != memo().end() && Clock::now() - found->second.at < kRecentAnswer) return found->second.answer;
    }
    return ask_queue_state(printer);
}

void forget_queue_state(const std::string& printer) {
    std::lock_guard lock(memo_mutex());
    memo().erase(printer);
}

std::optional<std::string> stopped_queue_refusal(const std::string& printer) {
    const QueueAnswer answer = recent_queue_state(printer);
    if (answer.kind == QueueAnswer::Kind::timed_out) return answer.error;
    if (answer.kind == QueueAnswer::Kind::answered && answer.state == QueueState::stopped) {
        return printer_not_available_text(printer);
    }
    return std::nullopt;
}

// The spooler's cancel texts (C locale): "Job #12 is already completed - can't cancel."
Withdrawal cancel_job(const std::string& id, std::string& why) {
    const process::Command command = tool("cancel", {id});
    const process::Outcome outcome = process::run(command);
    if (outcome.success()) return Withdrawal::withdrawn;
    if (outcome.timed_out) {
        why = timed_out_text(command);
    } else if (!outcome.started()) {
        why = "Failed to execute cancel: " + *outcome.start_error;
    } else {
        why = text::decode_utf8_lossy(outcome.stderr_bytes);
        if (why.find("is already completed") != std::string::npos) return Withdrawal::printed;
        if (why.find("is already canceled") != std::string::npos ||
            why.find("is already aborted") != std::string::npos) {
            return Withdrawal::withdrawn;
        }
    }
    return Withdrawal::unknown;
}

std::string timed_out_text(const std::string& program, std::chrono::milliseconds limit) {
    const long long seconds = (limit.count() + 999) / 1000;
    return program + " timed out after " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string timed_out_text(const process::Command& command) { return timed_out_text(command.program, command.timeout); }

std::string request_id(const std::string& lp_output) {
    static const std::string kLead = "request id is ";
    const std::size_t at = lp_output.find(kLead);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + kLead.size();
    const std::size_t end = lp_output.find_first_of(" \t\r\n", begin);
    return lp_output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

namespace {

Result<process::Outcome> submit_once(const std::string& printer, const std::vector<std::string>& options,
                                     const std::string& file) {
    StepControl* step = control();
    Clock::time_point deadline = Clock::now() + tool_limits().print_tool;
    if (step != nullptr) deadline = std::min(deadline, step->deadline());
    if (!begin_print_tool()) return make_error(kCancelledText);

    const std::string title = step_title();
    // Only a job that bears a title is held: a held job is cleared up by the
    // entry its title names, and an untitled one (the drawer pulse, a test
    // print, a paper cut) would be found by nothing, left held by a killed
    // run to print, or open the drawer, whenever the queue's jobs are
    // released. Such a job has no entry to protect; it prints at once.
    std::vector<std::string> args = {"-d", printer};
    args.insert(args.end(), options.begin(), options.end());
    if (!title.empty()) args.insert(args.end(), {"-t", title, "-H", "hold"});
    args.push_back(file);
    const process::Command submitting = lp(std::move(args), deadline);
    process::Outcome held = process::run(submitting);
    const std::string id = request_id(held.stdout_bytes);
    if (title.empty()) {
        if (held.timed_out) return after_time_out(submitting, id, false, true);
        return held;
    }
    if (held.timed_out) return after_time_out(submitting, id, false);
    if (!held.success()) return held;
    if (id.empty()) {
        // A held job may exist all the same; it must not stay behind.
        std::string why;
        const Withdrawal left = ask_spooler({}, title, why);
        if (left != Withdrawal::withdrawn) outcome_unknown({});
        return make_error("lp did not tell the request id of its job");
    }
    if (step != nullptr && step->hooks().held) {
        switch (step->hooks().held(id)) {
            case JournalAnswer::applied:
                break;
            case JournalAnswer::not_ours:
                return withdraw_held(id, "The job was taken over by another copy of the program");
            case JournalAnswer::busy:
                return withdraw_held(id, "The job journal stayed locked by another copy of the program");
            case JournalAnswer::refused:
                // Still our claim, settled meanwhile by whoever took it over:
                // they may have released this very job for it. Cancelling it
                // would drop an order that is reported "done".
                outcome_unknown(id);
                return make_error("The job was settled by another copy of the program while its held job " + id +
                                  " waited; the job is left to it");
        }
    }

    // The number alone is not enough: a spooler that crashed since the hold
    // lost the job and may have given its number to another program's job.
    if (const std::optional<std::string> not_ours = held_job_is_not_ours(id, title)) {
        outcome_unknown(id);
        return make_error("held job " + id + " was not released: " + *not_ours);
    }
    // The queue was asked for the whole poll, possibly seconds ago: one
    // stopped since would keep the released job waiting while the order is
    // reported printed. Asked in this process, this costs no tool.
    const QueueAnswer queue = ask_queue_state(printer);
    if (queue.kind == QueueAnswer::Kind::timed_out) return withdraw_held(id, queue.error);
    if (queue.kind == QueueAnswer::Kind::answered && queue.state != QueueState::ready) {
        return withdraw_held(id, printer_not_available_text(printer));
    }
    const process::Command release = lp({"-i", id, "-H", "resume"}, deadline);
    process::Outcome released;
    const ReleaseConfirmation confirmed = release_and_confirm(
        id, title,
        [&](const std::string&) -> Status {
            released = process::run(release);
            return released.success() ? ok_status() : Status(Error{"lp did not release it"});
        },
        spooler_job_record);
    switch (confirmed.kind) {
        case ReleaseConfirmation::Kind::refused: {
            if (released.timed_out) return after_time_out(release, id, true);
            // The release may have taken effect although lp says it failed;
            // it is never recorded as sent, whatever the spooler answers here:
            // an entry left submitted is settled by what the spooler shows of
            // the job.
            std::string why;
            const Withdrawal fate = ask_spooler(id, title, why);
            if (fate == Withdrawal::printed) return held;
            if (fate == Withdrawal::unknown) outcome_unknown(id);
            return released;
        }
        case ReleaseConfirmation::Kind::not_ours:
            // This order's job is gone with the crash; the entry stays
            // submitted, and the next poll finds no job of its own and lets
            // the order print again. The other job is not ours to withdraw.
            outcome_unknown(id);
            return make_error("held job " + id +
                              " was lost by the spooler, and its number taken by another program's job, which the "
                              "release reached instead; the order prints again");
        case ReleaseConfirmation::Kind::unconfirmed:
            outcome_unknown(id);
            return make_error("the spooler accepted the release of held job " + id +
                              " but could not be asked whether it reached this job: " + confirmed.error);
        case ReleaseConfirmation::Kind::released:
            break;
    }
    // From here the job may print, so it counts as released. A journal that
    // cannot take that now still has the entry submitted, which the caller's
    // "printed" moves on.
    if (step != nullptr && step->hooks().released) step->hooks().released(id);
    return held;
}

}  // namespace

Result<process::Outcome> submit(const std::string& printer, const std::vector<std::string>& options,
                                const std::string& file) {
    Result<process::Outcome> submitted = submit_once(printer, options, file);
    // The next step asks the queue afresh rather than trust an answer given
    // before this one failed.
    if (!submitted || !submitted.value().success()) forget_queue_state(printer);
    return submitted;
}

}  // namespace mirevale::printing::cups
