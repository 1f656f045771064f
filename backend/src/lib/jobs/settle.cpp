#include "jobs/settle.h"

#include "config/output.h"
#include "jobs/told_once.h"
#include "printing/tool_limits.h"
#include "support/time.h"

namespace mirevale::jobs {

namespace {

using printing::SpoolerJob;

constexpr std::string_view kTitlePrefix = "mirevale-job ";

std::string job_line(const JournalEntry& e, const std::string& what) {
    return "📒 Job " + e.id + " settled from the journal: " + what;
}

// What one poll settles with: the journal, the spooler's list of jobs, and
// the spooler jobs already settled by an entry.
struct Settling {
    JobJournal& journal;
    const PrintEngine& engine;
    bool service_answered;
    std::set<long> settled_jobs;
};

// No job in the spooler is the entry's.
void settle_gone(JobJournal& journal, const JournalEntry& e) {
    if (e.state == JournalState::released) {
        // The spooler accepted its release: CUPS may have printed the job and
        // purged its history since (a busy spooler keeps only so many
        // finished jobs, some none).
        if (journal.printed(e, now_rfc3339_utc())) {
            print_and_log(job_line(e, "spooler job " + e.request_id +
                                          " was released and has left the spooler's list; it counts as printed, "
                                          "its 'done' report is owed"));
        }
        return;
    }
    // Submitted (or only claimed): no release was accepted as far as the
    // journal knows. The one window where it was is a program killed after
    // the spooler accepted the release and before "released" was written.
    // While CUPS keeps the job, its record (asked by number, with its title)
    // shows it finished and ours, and settle_entry counts it printed. Gone
    // without a trace, the job was either cleared held (cancelled, its hold
    // timed out, a spooler that crashed before saving it) and never printed,
    // or printed and purged; nothing CUPS keeps tells the two apart. The
    // order is taken as not printed: a second ticket can be thrown away, a
    // missing one leaves a table waiting. An earlier version's release that
    // may or may not have gone out (release_unconfirmed) is the same case.
    if (!journal.withdrawn(e)) return;
    if (e.request_id.empty()) {
        print_and_log(job_line(e, "nothing of it reached the spooler; it may print again"));
    } else if (e.state == JournalState::release_unconfirmed) {
        print_and_log(job_line(e, "spooler job " + e.request_id +
                                      " left the spooler and an earlier version could not say whether it released "
                                      "it; it may print again"));
    } else {
        print_and_log(job_line(e, "held spooler job " + e.request_id +
                                      " left the spooler without an accepted release; it may print again"));
    }
}

// Finished, or released and on its way.
void settle_printed(JobJournal& journal, const JournalEntry& e, const std::string& request_id) {
    if (journal.printed(e, now_rfc3339_utc())) {
        print_and_log(job_line(e, "printed as spooler job " + request_id + "; its 'done' report is owed"));
    }
}

void settle_withdrawn(JobJournal& journal, const JournalEntry& e, const std::string& request_id) {
    if (journal.withdrawn(e)) {
        print_and_log(job_line(e, "spooler job " + request_id + " did not print; it may print again"));
    }
}

// A held job that no other print of its order is known for: released, whether
// or not the service still hands the order out (a service that hands each
// order out once waits for this print). The release goes only to a job whose
// own record still shows it held under the entry's title (a spooler that
// crashed since the listing gives lost numbers to new jobs), and is recorded
// only once the spooler accepted it on a job that, asked again, still bears
// that title: a refusal, an lp ended at its limit, or a record that cannot be
// read leaves the entry as it was, and the next poll asks the spooler again.
void release_held(Settling& s, const JournalEntry& e, const std::string& request_id, const std::string& what) {
    // An error answer says nothing of the service: wait for one that does.
    if (!s.service_answered) return;
    const std::optional<long> number = printing::spooler_job_number(request_id);
    Result<std::optional<SpoolerJob>> record =
        s.engine.spooler_job_record && number ? s.engine.spooler_job_record(*number)
                                              : Result<std::optional<SpoolerJob>>(Error{"no spooler to ask"});
    if (!record || !record.value() || record.value()->title != spooler_title(e) ||
        record.value()->state != SpoolerJob::State::held) {
        print_and_log("⚠️ Job " + e.id + ": held spooler job " + request_id +
                      " not released, the spooler's record does not show it held for this job" +
                      (record ? std::string() : ": " + record.error()));
        return;
    }
    // Its number first, for an entry that found its job by title: once
    // finished, CUPS lists the job without its title, and only its own
    // record, asked by number, shows it ours.
    if (e.request_id != request_id && e.state != JournalState::withdrawn && !s.journal.submitted(e, request_id)) return;
    const printing::ReleaseConfirmation released =
        printing::release_and_confirm(request_id, spooler_title(e), s.engine.release_job, s.engine.spooler_job_record);
    switch (released.kind) {
        case printing::ReleaseConfirmation::Kind::refused:
            print_and_log("⚠️ Job " + e.id + ": held spooler job " + request_id + " could not be released: " +
                          released.error);
            return;
        case printing::ReleaseConfirmation::Kind::unconfirmed:
            // Left as it was: the next poll asks the spooler what became of it.
            print_and_log("⚠️ Job " + e.id + ": the spooler accepted the release of held spooler job " + request_id +
                          " but could not be asked whether it reached this job: " + released.error);
            return;
        case printing::ReleaseConfirmation::Kind::not_ours:
            // The spooler lost this job (a crash since the record was read)
            // and gave its number to another program's job, which is left as
            // the spooler has it.
            print_and_log("⚠️ Job " + e.id + ": held spooler job " + request_id +
                          " was lost by the spooler, and its number taken by another program's job, which the "
                          "release reached instead; the order may print again");
            // Left unsettled when it does not apply (a lock, a claim taken
            // over): the next settling asks the spooler again and ends here.
            (void)s.journal.withdrawn(e);
            return;
        case printing::ReleaseConfirmation::Kind::released:
            break;
    }
    // Released first (also from withdrawn, for a job handed in late), then
    // printed: either one that lands tells a later settling that it went.
    (void)s.journal.record_release(e, request_id);
    if (s.journal.printed(e, now_rfc3339_utc())) {
        print_and_log(job_line(e, what + " released; its 'done' report is owed"));
    }
}

void settle_entry(Settling& s, const JournalEntry& e, const std::vector<SpoolerJob>& jobs) {
    const Result<std::optional<SpoolerJob>> found =
        printing::find_titled_job(jobs, e.request_id, spooler_title(e), s.engine.spooler_job_record);
    if (!found) {
        print_and_log("⚠️ Job " + e.id + ": journal entry not settled, the spooler could not be asked: " +
                      found.error());
        return;
    }
    if (!found.value()) return settle_gone(s.journal, e);
    const SpoolerJob& job = *found.value();
    s.settled_jobs.insert(job.number);
    const bool recorded = !e.request_id.empty() && printing::spooler_job_number(e.request_id) == job.number;
    const std::string request_id = recorded ? e.request_id : std::to_string(job.number);
    switch (job.state) {
        case SpoolerJob::State::completed:
        case SpoolerJob::State::processing:
        case SpoolerJob::State::pending:
            return settle_printed(s.journal, e, request_id);
        case SpoolerJob::State::canceled:
        case SpoolerJob::State::aborted:
            return settle_withdrawn(s.journal, e, request_id);
        case SpoolerJob::State::held:
            return release_held(s, e, request_id, "held spooler job " + request_id);
        case SpoolerJob::State::other:
            break;
    }
}

// A held job of ours that no entry being settled answers for: handed in by a
// print tool that outlived its killed program, after its claim was settled.
// Nothing else would ever release or cancel it.
void settle_late_job(Settling& s, const SpoolerJob& job) {
    const std::string claim = job.title.substr(kTitlePrefix.size());
    const Result<std::optional<JournalEntry>> entry = s.journal.find_claim(claim);
    // A journal that cannot be read: never withdrawn on a guess.
    if (!entry) return;
    const std::string number = std::to_string(job.number);
    if (entry.value()) {
        const JournalEntry& e = *entry.value();
        // Its print, or its settling, is still under way; or another version
        // wrote a state this one cannot read.
        if (e.unsettled() || e.state == JournalState::unknown) return;
        // Settled as never having reached the spooler, and not claimed again
        // since: this job is the order's only print.
        if (e.state == JournalState::withdrawn) {
            return release_held(s, e, number, "held spooler job " + number + ", handed in after its claim was settled,");
        }
        // The very job its claim released, listed held a moment before.
        if ((e.state == JournalState::printed || e.state == JournalState::reported) &&
            printing::spooler_job_number(e.request_id) == job.number) {
            return;
        }
    }
    // Printed by another job, reported "failed", or claimed again since: the
    // order is another claim's now.
    const Status cancelled = s.engine.cancel_job ? s.engine.cancel_job(number) : Status(Error{"no spooler"});
    if (cancelled) {
        print_and_log("📒 Held spooler job " + number + " of an earlier, settled print cancelled");
    } else {
        print_and_log("⚠️ Held spooler job " + number + " of an earlier, settled print could not be cancelled: " +
                      cancelled.error());
    }
}

}  // namespace

std::chrono::seconds claim_stale_after(std::chrono::milliseconds print_limit) {
    const printing::ToolLimits limits = printing::tool_limits();
    const auto total = print_limit + limits.withdrawal_grace + 2 * limits.tool + limits.claim_margin;
    return std::chrono::ceil<std::chrono::seconds>(total);
}

std::string spooler_title(const JournalEntry& claim) { return std::string(kTitlePrefix) + claim.claim; }

void settle_journal(JobJournal& journal, const PrintEngine& engine, bool service_answered,
                    std::chrono::seconds stale_after) {
    const Result<std::vector<JournalEntry>> listed = journal.to_settle(stale_after, unix_seconds_now());
    if (!listed) {
        print_and_log("⚠️ Journal entries not settled: " + listed.error());
        return;
    }
    const std::vector<JournalEntry>& entries = listed.value();
    // Without entries to settle only held jobs matter: the short list.
    Result<std::vector<SpoolerJob>> jobs = engine.spooler_jobs ? engine.spooler_jobs(!entries.empty())
                                                               : Result<std::vector<SpoolerJob>>(Error{"no spooler to ask"});
    if (!jobs) {
        if (!engine.spooler_names_jobs) {
            for (const JournalEntry& e : entries) {
                if (first_time_told(journal, e, kToldInLog)) {
                    print_and_log("⚠️ Job " + e.id + " on " + e.printer + ": " + std::string(kUnsettleableText));
                }
            }
        } else if (!entries.empty()) {
            print_and_log("⚠️ " + std::to_string(entries.size()) +
                          " journal entries not settled, the spooler could not be asked: " + jobs.error());
        }
        return;
    }
    Settling s{journal, engine, service_answered, {}};
    for (const JournalEntry& e : entries) settle_entry(s, e, jobs.value());
    for (const SpoolerJob& job : jobs.value()) {
        if (job.state != SpoolerJob::State::held || s.settled_jobs.count(job.number) != 0) continue;
        if (job.title.rfind(kTitlePrefix, 0) != 0) continue;
        settle_late_job(s, job);
    }
}

}  // namespace mirevale::jobs
