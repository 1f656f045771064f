#include "jobs/job_printing.h"

#include <atomic>
#include <optional>

#include "config/log.h"
#include "config/output.h"
#include "jobs/settle.h"
#include "jobs/told_once.h"
#include "support/time.h"

namespace mirevale::jobs {

using nlohmann::json;

namespace {

std::string pin_text(const Config& config) { return config.drawerPin.value_or(false) ? "1" : "2"; }

// After a failed print: the printer's or the spooler's absence, asked the way
// validation asks, as the text of a line; nothing when the printer is there.
std::optional<std::string> printer_gone(const PrintEngine& engine, const std::string& printer) {
    Result<bool> available = engine.check_availability(printer);
    if (!available) return "could not be checked (" + available.error() + ")";
    if (!available.value()) return std::string("is not available");
    return std::nullopt;
}

void open_drawer_if_configured(const Config& config, const PrintEngine& engine, const std::string& printer) {
    print_and_log(drawer_decision_line(config));
    if (!config.openDrawerAfterPrint.value_or(false)) {
        print_and_log("💰 Cash drawer opening disabled in configuration");
        return;
    }
    print_and_log("💰 Opening cash drawer after successful print (pin: " + pin_text(config) + ")");
    Status opened = engine.open_drawer(printer, config.drawerPin.value_or(false));
    if (opened) {
        print_and_log("✅ Cash drawer opened successfully");
    } else {
        print_and_log("⚠️ Failed to open cash drawer: " + opened.error());
    }
}

}  // namespace

std::string drawer_decision_line(const Config& config) {
    return std::string("💰 Drawer decision - should_open: ") +
           (config.openDrawerAfterPrint.value_or(false) ? "true" : "false") + ", pin: " + pin_text(config) +
           ", config_value: " + render_flag(config.openDrawerAfterPrint);
}

namespace {

std::string skip_reason(const ClaimOutcome& outcome, const ProcessIdentity& self) {
    switch (outcome.kind) {
        case ClaimOutcome::Kind::printed:
            return "Printed before; 'done' report not delivered yet";
        case ClaimOutcome::Kind::in_progress:
            // Ours: an earlier step of this run that was given up still runs.
            if (outcome.entry.owner == self) return "An earlier print of this job is still running";
            return "Being printed by another copy of the program";
        case ClaimOutcome::Kind::unsettled:
            return "An earlier print of this job is not settled with the spooler yet; it is settled at the next poll";
        case ClaimOutcome::Kind::busy:
            return "The job journal could not be read or was locked by another copy; the next poll tries it again";
        case ClaimOutcome::Kind::unreadable:
            return "The job journal holds this job in a state this version does not know; it is not printed";
        case ClaimOutcome::Kind::claimed:
        case ClaimOutcome::Kind::free:
            break;
    }
    return {};
}


// A job without a journal entry (no id to key it by, or no journal) prints
// as it always did.
struct Claimed {
    std::optional<JournalEntry> entry;
    std::optional<std::string> skip;
};

Claimed claim_job(const PollJournal& journal, const QueuedJob& queued, const std::string& printer) {
    const std::optional<std::string> key = job_key(queued.job);
    if (!journal.journal || !key) return {};
    ClaimOutcome outcome =
        journal.journal->claim(journal.service, *key, printer, journal.stale_after, unix_seconds_now(),
                               journal.pull_mark);
    if (outcome.kind == ClaimOutcome::Kind::claimed) return {outcome.entry, std::nullopt};
    return {std::nullopt, skip_reason(outcome, journal.journal->self())};
}

// The journal's answer as the print tools take it: a refusal is told apart
// by whether the entry still carries the claim (settled meanwhile) or another
// (the order was claimed anew, so the claim's job must not print).
printing::JournalAnswer journal_answer(const Transition& t) {
    switch (t.result) {
        case Transition::Result::applied:
            return printing::JournalAnswer::applied;
        case Transition::Result::not_ours:
            return printing::JournalAnswer::not_ours;
        case Transition::Result::busy:
            return printing::JournalAnswer::busy;
        case Transition::Result::refused:
            break;
    }
    return printing::JournalAnswer::refused;
}

// Records a failure that is certain. False when the claim is no longer ours:
// another copy took the job over and answers for it, so nothing is reported.
bool settle_failed(const std::shared_ptr<JobJournal>& journal, const std::optional<JournalEntry>& claim) {
    if (!claim) return true;
    const Transition recorded = journal->failed(*claim);
    if (recorded) return true;
    switch (journal_answer(recorded)) {
        case printing::JournalAnswer::busy:
            print_and_log("⏭️ Job " + claim->id +
                          ": the job journal stayed locked by another copy of the program; not reported here, "
                          "settled with the spooler at the next poll");
            break;
        case printing::JournalAnswer::refused:
            print_and_log("⏭️ Job " + claim->id + " was settled meanwhile by another copy of the program; not "
                          "reported here");
            break;
        default:
            print_and_log("⏭️ Job " + claim->id + " was taken over by another copy of the program; not reported here");
            break;
    }
    return false;
}

}  // namespace

std::optional<JobSkip> journal_skip_reason(const PollJournal& journal, StatusReports& reports, const json& job) {
    const std::optional<std::string> key = job_key(job);
    if (!journal.journal || !key) return std::nullopt;
    const ClaimOutcome found = journal.journal->look_up(journal.service, *key, journal.stale_after, unix_seconds_now(), journal.pull_mark);
    if (found.kind == ClaimOutcome::Kind::free) return std::nullopt;
    if (found.kind == ClaimOutcome::Kind::unsettled && !journal.spooler_names_jobs) {
        // The log told it when settling met the entry.
        JobSkip skip{std::string(kUnsettleableText), std::nullopt};
        if (first_time_told(*journal.journal, found.entry, kToldOnPage)) skip.failed_printer = found.entry.printer;
        return skip;
    }
    if (found.kind == ClaimOutcome::Kind::printed) {
        print_and_log("🔁 Job " + *key + " was printed before; sending its 'done' report again instead of printing it");
        reports.owe_again(found.entry);
    } else {
        print_and_log("⏭️ Job " + *key + ": " + skip_reason(found, journal.journal->self()));
    }
    return JobSkip{skip_reason(found, journal.journal->self()), std::nullopt};
}

void print_groups(const std::vector<PrinterGroup>& groups, const Config& config, const PrintEngine& engine,
                  StatusReports& reports, std::chrono::milliseconds print_limit, PollTally& tally,
                  const PollJournal& journal) {
    for (const PrinterGroup& group : groups) {
        const std::string& printer = group.printer;
        print_and_log("🖨️ Processing batch of " + std::to_string(group.jobs.size()) +
                      " jobs for printer: " + printer);
        for (const QueuedJob& queued : group.jobs) {
            print_and_log("🖨️ Processing job for printer: " + printer);
            const json id = job_id_of(queued.job);
            // Committed before any print tool starts: another copy, or this
            // program after a restart, then knows the job may be printing.
            const Claimed claimed = claim_job(journal, queued, printer);
            if (claimed.skip) {
                print_and_log("⏭️ Job " + job_id_text(id) + ": " + *claimed.skip);
                tally.results.push_back(job_result_skipped(id, *claimed.skip));
                ++tally.skipped;
                continue;
            }
            printing::StepJournalHooks hooks;
            std::shared_ptr<JobJournal> j = journal.journal;
            // Set when the held job's request id could not be committed for
            // a lock: the job was withdrawn, and nothing is reported.
            auto not_recorded = std::make_shared<std::atomic<bool>>(false);
            if (claimed.entry) {
                const JournalEntry entry = *claimed.entry;
                j->step_started(entry.claim);
                hooks.title = spooler_title(entry);
                // A hook never waits for the journal past its step's limit.
                const auto deadline = std::chrono::steady_clock::now() + print_limit;
                hooks.held = [j, entry, not_recorded, deadline](const std::string& request_id) {
                    const printing::JournalAnswer answer = journal_answer(j->submitted(entry, request_id, deadline));
                    if (answer == printing::JournalAnswer::busy) not_recorded->store(true);
                    return answer;
                };
                hooks.released = [j, entry, deadline](const std::string& request_id) {
                    return journal_answer(j->record_release(entry, request_id, deadline));
                };
                hooks.finished = [j, claim = entry.claim] { j->step_finished(claim); };
            }
            StepOutcome outcome = engine.run_print_step(queued.kind, queued.payload, printer, print_limit, hooks);
            // An abandoned task still running ends its own claim's run.
            if (claimed.entry && outcome.kind != StepOutcome::Kind::unsettled) j->step_finished(claimed.entry->claim);
            if (not_recorded->load() &&
                (outcome.kind == StepOutcome::Kind::failed || outcome.kind == StepOutcome::Kind::timed_out)) {
                const std::string reason =
                    "The job journal stayed locked by another copy; the job was withdrawn, the next poll tries it again";
                print_and_log("⏭️ Job " + job_id_text(id) + ": " + reason);
                // Nothing printed; a withdrawal the journal does not take
                // leaves the entry open, and settling asks the spooler.
                (void)j->withdrawn(*claimed.entry);
                tally.results.push_back(job_result_skipped(id, reason));
                ++tally.skipped;
                continue;
            }
            switch (outcome.kind) {
                case StepOutcome::Kind::timed_out: {
                    const std::string error(kPrintTimeoutText);
                    print_line("⏰ " + error);
                    add_log(error);
                    // Nothing of the job can print any more; a printer that
                    // went away keeps it unreported, as for a failed print.
                    if (std::optional<std::string> gone = printer_gone(engine, printer)) {
                        print_and_log("⚠️ Printer '" + printer + "' " + *gone +
                                      ": job not reported, the next poll tries it again");
                        // Not taken: the entry stays open and is settled with the spooler.
                        if (claimed.entry) (void)j->withdrawn(*claimed.entry);
                    } else if (settle_failed(j, claimed.entry)) {
                        reports.failed(queued.job, error, "timeout error");
                    }
                    tally.results.push_back(job_result_failed(id, error, queued.payload, printer));
                    ++tally.failed;
                    break;
                }
                case StepOutcome::Kind::failed: {
                    const std::string failed_line = "❌ Print failed: " + outcome.error;
                    print_line(failed_line);
                    const std::optional<std::string> gone = printer_gone(engine, printer);
                    // An unreported failure comes back at the next poll: its
                    // lines are logged once per order and error.
                    if (!gone || first_time_logged(journal.service, queued.job, failed_line)) add_log(failed_line);
                    if (gone) {
                        const std::string gone_line = "⚠️ Printer '" + printer + "' " + *gone +
                                                      ": job not reported, the next poll tries it again";
                        print_line(gone_line);
                        if (first_time_logged(journal.service, queued.job, gone_line)) add_log(gone_line);
                        // Not taken: the entry stays open and is settled with the spooler.
                        if (claimed.entry) (void)j->withdrawn(*claimed.entry);
                    } else if (settle_failed(j, claimed.entry)) {
                        reports.failed(queued.job, outcome.error, "error");
                    }
                    tally.results.push_back(job_result_failed(id, outcome.error, queued.payload, printer));
                    ++tally.failed;
                    break;
                }
                case StepOutcome::Kind::unsettled: {
                    print_and_log("❌ Print failed: " + outcome.error);
                    print_and_log("⚠️ Job " + job_id_text(id) +
                                  ": the spooler did not say whether it prints; not reported, settled with the "
                                  "spooler at the next poll");
                    tally.results.push_back(job_result_failed(id, outcome.error, queued.payload, printer));
                    ++tally.failed;
                    break;
                }
                case StepOutcome::Kind::printed: {
                    print_and_log("✅ Print completed successfully!");
                    const std::string printed_at = now_rfc3339_utc();
                    // Committed before the drawer and the report: from here on
                    // the job is never printed again, whatever happens next.
                    // The ticket is on its way whatever the journal answers: a
                    // print the file cannot take now is kept in memory
                    // (applied); a claim settled or taken over meanwhile was
                    // settled by its spooler job, this very print.
                    if (claimed.entry) (void)j->printed(*claimed.entry, printed_at);
                    open_drawer_if_configured(config, engine, printer);
                    reports.done(queued.job, printer, printed_at);
                    tally.results.push_back(job_result_done(id, queued.payload, printer));
                    ++tally.successful;
                    break;
                }
            }
        }
    }
}

}  // namespace mirevale::jobs
