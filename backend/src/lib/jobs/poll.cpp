#include "jobs/poll.h"

#include <atomic>
#include <memory>
#include <filesystem>
#include <system_error>
#include <optional>
#include <set>

#include "config/config_dir.h"
#include "config/log.h"
#include "jobs/body_text.h"
#include "jobs/forms.h"
#include "jobs/job_printing.h"
#include "jobs/journal.h"
#include "jobs/settle.h"
#include "jobs/status_reports.h"
#include "config/output.h"
#include "jobs/validation.h"
#include "support/http.h"
#include "support/time.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

std::atomic<bool> g_poll_running{false};

class PollSlot {
public:
    PollSlot() : held_(!g_poll_running.exchange(true)) {}
    ~PollSlot() {
        if (held_) g_poll_running.store(false);
    }
    PollSlot(const PollSlot&) = delete;
    PollSlot& operator=(const PollSlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

std::string_view json_type_words(const json& value) {
    switch (value.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::null:
            return "null";
        default:
            return "a number";
    }
}

// The body as one JSON array, or the reader's description of what is wrong.
Result<json> parse_job_array(const std::string& body) {
    Result<json> parsed = parse_service_json(body);
    if (parsed && !parsed.value().is_array()) {
        return Error{"invalid type: " + std::string(json_type_words(parsed.value())) + ", expected a JSON array"};
    }
    return parsed;
}

// How long a journal write waits for another copy's lock: a share of the
// step's limit, so that a claim that waits still leaves the step its time.
std::chrono::milliseconds journal_lock_wait(const PollOptions& options) { return options.print_limit / 3; }

bool config_folder_exists() {
    const std::optional<std::filesystem::path> base_dir = detail::user_config_dir();
    std::error_code ec;
    return base_dir && std::filesystem::is_directory(*base_dir / "mirevale-printer", ec);
}

// The configuration file's path when its folder exists: a poll that pulls no
// job leaves the configuration folder alone while there is none (then there
// is no journal either, and no report in it).
std::optional<std::string> existing_config_path() {
    if (!config_folder_exists()) return std::nullopt;
    Result<std::string> config_path = get_config_path();
    if (!config_path) return std::nullopt;
    return config_path.value();
}

// The poll's journal settled with the spooler, given whether the service
// answered the pull.
PollJournal settled_poll_journal(std::shared_ptr<JobJournal> opened, const std::string& base,
                                 const PollOptions& options, bool service_answered,
                                 std::optional<std::int64_t> mark) {
    PollJournal journal;
    journal.pull_mark = mark;
    if (!opened) return journal;
    journal.journal = std::move(opened);
    journal.service = base;
    journal.stale_after = claim_stale_after(options.print_limit);
    journal.spooler_names_jobs = options.engine.spooler_names_jobs;
    journal.journal->housekeeping(unix_seconds_now());
    settle_journal(*journal.journal, options.engine, service_answered, journal.stale_after);
    return journal;
}

// The journal's skip reason, and for a job whose id came earlier in the same
// list, a skip of its own: one order is printed once per list.
PrintedBefore skip_in_list(const PollJournal& journal, StatusReports& reports) {
    auto seen = std::make_shared<std::set<std::string>>();
    return [&journal, &reports, seen](const json& job) -> std::optional<JobSkip> {
        if (std::optional<std::string> key = job_key(job)) {
            if (!seen->insert(*key).second) {
                const std::string reason = "Repeated in this list; printed once under its first entry";
                print_and_log("⏭️ Job " + *key + ": " + reason);
                return JobSkip{reason, std::nullopt};
            }
        }
        return journal_skip_reason(journal, reports, job);
    };
}

// Owed "done" reports go out after the poll's new jobs, within a budget, so
// that a service that does not take them never holds up new orders. A job
// skipped as printed before learns here whether its report got through.
void resend_owed_reports(StatusReports& reports, const PollOptions& options, PollTally* tally) {
    const std::set<std::string> delivered = reports.resend_owed(options.request_limit);
    if (tally == nullptr) return;
    for (json& result : tally->results) {
        if (result.value("reason", "") != "Printed before; 'done' report not delivered yet") continue;
        const std::optional<std::string> key = job_key(json{{"id", result["job_id"]}});
        if (key && delivered.count(*key) != 0) result["reason"] = "Printed before; 'done' report sent again";
    }
}

// A poll that pulled no job still settles the journal, and after an answer
// (not a refusal or a server error) re-sends what is owed: a service that
// did not answer the pull would not take the reports either.
void settle_and_resend(std::shared_ptr<JobJournal> opened, const std::string& base, const ServiceTarget& target,
                       const PollOptions& options, bool service_answered, std::optional<std::int64_t> mark,
                       bool answered) {
    const PollJournal journal = settled_poll_journal(std::move(opened), base, options, service_answered, mark);
    if (!journal.journal || !answered) return;
    StatusReports reports(target, journal.journal);
    resend_owed_reports(reports, options, nullptr);
}

// A journal this user cannot write goes into every reply while it lasts, so
// that the page can say it once however it was started; a caller that does
// not know the member reads the reply as before.
json with_journal_owner(json reply, const std::shared_ptr<JobJournal>& journal) {
    if (!journal) return reply;
    if (const std::optional<JournalOwnerNotice> notice = journal->owner_notice()) {
        reply["journal_owner"] = {{"message", notice->message}, {"owner", notice->owner}, {"path", notice->path}};
    }
    return reply;
}

}  // namespace

Result<json> poll_print_jobs(std::string_view domain_url, std::string_view key, const PollOptions& options) {
    PollSlot slot;
    if (!slot.held()) return Error{std::string(kPollBusyText)};

    const std::string base = service_base(domain_url);
    const std::string url = base + "/api/print-jobs/pull-multiple";
    print_and_log("Polling print jobs from: " + url);

    // The report count before the pull: a report taken after it may be one
    // of the listed jobs'.
    std::optional<std::string> config_path = existing_config_path();
    std::shared_ptr<JobJournal> opened =
        config_path ? journal_for(*config_path, journal_lock_wait(options)) : nullptr;
    const std::optional<std::int64_t> mark = opened ? opened->pull_mark() : std::optional<std::int64_t>(0);
    http::Response response = http::send(service_request("GET", url, key, options.request_limit));
    // A reply whose body could not be read whole fails here too: treating it as
    // empty would answer "nothing to do" while jobs wait on the server.
    if (!response.transport_ok()) return Error{response.error};

    const std::string body = response_text(response);
    print_and_log("Poll response status: " + std::to_string(response.status) +
                  ", body length: " + std::to_string(body.size()));
    const ServiceTarget target{base, std::string(key), options.request_limit};

    if (response.status == 200 && !body.empty()) {
        print_line("=== DEBUG: Processing print jobs array ===");
        print_line("Raw response text: " + body);
        Result<json> jobs = parse_job_array(body);
        if (!jobs) {
            print_line("Error parsing JSON: " + jobs.error());
            return Error{"Failed to parse response: " + jobs.error()};
        }
        const std::string n = std::to_string(jobs.value().size());
        print_line("Parsed " + n + " jobs");
        add_log("Processing " + n + " print jobs");
        if (jobs.value().empty()) {
            const std::shared_ptr<JobJournal> used = opened;
            settle_and_resend(std::move(opened), base, target, options, true, mark, true);
            return with_journal_owner(poll_reply_message(200, "No jobs to process"), used);
        }

        // Jobs to print make the configuration folder and the journal.
        if (!config_path) {
            Result<std::string> made = get_config_path();
            if (!made) return Error{made.error()};
            config_path = made.value();
        }
        const Config config = load_poll_config(*config_path);
        if (!opened) opened = journal_for(*config_path, journal_lock_wait(options));
        const PollJournal journal = settled_poll_journal(std::move(opened), base, options, true, mark);
        StatusReports reports(target, journal.journal);

        PollTally tally;
        Result<std::vector<PrinterGroup>> groups =
            validate_jobs(jobs.value(), config, options.engine, tally, skip_in_list(journal, reports), base);
        if (!groups) return Error{groups.error()};

        print_groups(groups.value(), config, options.engine, reports, options.print_limit, tally, journal);
        resend_owed_reports(reports, options, &tally);
        return with_journal_owner(poll_summary(jobs.value().size(), tally, response.status), journal.journal);
    }
    // Only "no content" says that the service wants none of its jobs any more.
    const std::shared_ptr<JobJournal> used = opened;
    settle_and_resend(std::move(opened), base, target, options, response.status == 204, mark,
                      response.status >= 200 && response.status <= 299);
    if (response.status == 204) return with_journal_owner(poll_reply_message(204, "No jobs pending"), used);
    return with_journal_owner(poll_reply_body(response.status, body), used);
}

Result<json> poll_print_jobs(std::string_view domain_url, std::string_view key) {
    static const PollOptions options{real_print_engine(), kServiceRequestLimit, kPrintStepLimit};
    return poll_print_jobs(domain_url, key, options);
}

}  // namespace mirevale::jobs
