#include "platform/cups/cups_tools.h"

#include <algorithm>

#include "printing/cancel.h"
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

// lp was ended at the limit; `id` is its job's request id when it told one.
Result<process::Outcome> after_time_out(const process::Command& command, const std::string& id) {
    std::string why;
    const Withdrawal withdrawal = id.empty() ? Withdrawal::withdrawn : cancel_job(id, why);
    if (StepControl* control = current_step_control()) control->record(withdrawal);
    if (withdrawal == Withdrawal::printed) {
        process::Outcome printed;
        printed.exited_normally = true;
        return printed;
    }
    std::string error = timed_out_text(command);
    if (withdrawal == Withdrawal::unknown) {
        error += "; the spooler did not confirm that job " + id + " was cancelled: " + why;
    }
    return make_error(std::move(error));
}

}  // namespace

process::Command tool(std::string program, std::vector<std::string> args) {
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.env.emplace_back("LC_ALL", "C");
    command.timeout = kToolLimit;
    return command;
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

Result<process::Outcome> submit(const std::string& printer, const std::vector<std::string>& options,
                                const std::string& file) {
    const StepControl* control = current_step_control();
    Clock::time_point deadline = Clock::now() + kPrintToolLimit;
    if (control != nullptr) deadline = std::min(deadline, control->deadline());
    if (!begin_print_tool()) return make_error(kCancelledText);

    std::vector<std::string> args = {"-d", printer};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-H", "hold", file});
    const process::Command hold = lp(std::move(args), deadline);
    process::Outcome held = process::run(hold);
    const std::string id = request_id(held.stdout_bytes);
    if (held.timed_out) return after_time_out(hold, id);
    if (!held.success()) return held;
    if (id.empty()) return make_error("lp did not tell the request id of its job");

    const process::Command release = lp({"-i", id, "-H", "resume"}, deadline);
    process::Outcome released = process::run(release);
    if (released.timed_out) return after_time_out(release, id);
    if (!released.success()) {
        std::string ignored;
        (void)cancel_job(id, ignored);  // a held job left behind would only clutter the queue
        return released;
    }
    return held;
}

}  // namespace mirevale::printing::cups
