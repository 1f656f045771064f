#include "jobs/settle.h"

#include "config/output.h"
#include "printing/tool_limits.h"
#include "support/time.h"

namespace mirevale::jobs {

namespace {

using printing::SpoolerJob;

std::string job_line(const JournalEntry& e, const std::string& what) {
    return "📒 Job " + e.id + " settled from the journal: " + what;
}

constexpr std::string_view kTitlePrefix = "mirevale-job ";

// Held jobs of ours that no open claim answers for: handed in by a print tool
// that outlived its program after the claim was settled. Nothing would ever
// release them, and the order was printed or is free to print again.
void cancel_late_jobs(JobJournal& journal, const PrintEngine& engine, const std::vector<SpoolerJob>& jobs,
                      const std::set<long>& settled_jobs) {
    for (const SpoolerJob& job : jobs) {
        if (job.state != SpoolerJob::State::held || settled_jobs.count(job.number) != 0) continue;
        if (job.title.rfind(kTitlePrefix, 0) != 0) continue;
        const std::string claim = job.title.substr(kTitlePrefix.size());
        if (journal.claim_open(claim)) continue;
        const std::string number = std::to_string(job.number);
        Status cancelled = engine.cancel_job ? engine.cancel_job(number) : Status(Error{"no spooler"});
        if (cancelled) {
            print_and_log("📒 Held spooler job " + number + " of an earlier, settled print cancelled");
        } else {
            print_and_log("⚠️ Held spooler job " + number + " of an earlier, settled print could not be cancelled: " +
                          cancelled.error());
        }
    }
}

}  // namespace

std::chrono::seconds claim_stale_after(std::chrono::milliseconds print_limit) {
    const printing::ToolLimits limits = printing::tool_limits();
    const auto total = print_limit + limits.withdrawal_grace + 2 * limits.tool + std::chrono::seconds(30);
    return std::chrono::ceil<std::chrono::seconds>(total);
}

std::string spooler_title(const JournalEntry& claim) { return std::string(kTitlePrefix) + claim.claim; }

void settle_journal(JobJournal& journal, const std::string& service, const PrintEngine& engine,
                    const std::optional<std::set<std::string>>& handed_out, std::chrono::seconds stale_after) {
    const std::int64_t now = unix_seconds_now();
    journal.watch_from_start(now + stale_after.count());
    const std::vector<JournalEntry> entries = journal.to_settle(service, stale_after, now);
    if (entries.empty() && !journal.watching_for_late_jobs(now)) return;
    Result<std::vector<SpoolerJob>> jobs =
        engine.spooler_jobs ? engine.spooler_jobs() : Result<std::vector<SpoolerJob>>(Error{"no spooler to ask"});
    if (!jobs) {
        if (!entries.empty()) {
            print_and_log("⚠️ " + std::to_string(entries.size()) +
                          " journal entries not settled, the spooler could not be asked: " + jobs.error());
        }
        return;
    }
    // Any print tool of a program that ended may still hand in its job.
    if (!entries.empty()) journal.watch_for_late_jobs(now + stale_after.count());
    std::set<long> settled_jobs;
    for (const JournalEntry& e : entries) {
        const SpoolerJob* job = printing::find_spooler_job(jobs.value(), e.request_id, spooler_title(e));
        if (job == nullptr) {
            if (e.request_id.empty()) {
                if (journal.withdrawn(e)) {
                    print_and_log(job_line(e, "nothing of it reached the spooler; it may print again"));
                }
            } else if (journal.printed(e, now_rfc3339_utc())) {
                // It reached the spooler, which never lets go of a held job:
                // it was released, and its history was purged since (a busy
                // spooler keeps only so many finished jobs, some none).
                print_and_log(job_line(e, "spooler job " + e.request_id +
                                              " has finished and left the spooler's list; it counts as printed, "
                                              "its 'done' report is owed"));
            }
            continue;
        }
        settled_jobs.insert(job->number);
        const std::string request_id = e.request_id.empty() ? std::to_string(job->number) : e.request_id;
        switch (job->state) {
            case SpoolerJob::State::completed:
            case SpoolerJob::State::processing:
            case SpoolerJob::State::pending:
                if (journal.printed(e, now_rfc3339_utc())) {
                    print_and_log(job_line(e, "printed as spooler job " + request_id + "; its 'done' report is owed"));
                }
                break;
            case SpoolerJob::State::canceled:
            case SpoolerJob::State::aborted:
                if (journal.withdrawn(e)) {
                    print_and_log(job_line(e, "spooler job " + request_id + " did not print; it may print again"));
                }
                break;
            case SpoolerJob::State::held:
                // The service did not say whether it still wants the job.
                if (!handed_out) break;
                if (handed_out->count(e.id) != 0) {
                    // The service still wants it: the held job prints it once.
                    // A job found by its title has its number kept before the
                    // release: should "printed" not follow (a release lp ended
                    // at its limit, a program killed), the next look may find
                    // it printed, and the spooler lists a finished job without
                    // its title soon after (or not at all once purged). Only
                    // its number then tells it from a job that never reached
                    // the spooler.
                    if (e.request_id.empty() && !journal.submitted(e, request_id)) break;
                    Status released = engine.release_job ? engine.release_job(request_id) : Status(Error{"no spooler"});
                    if (released && journal.printed(e, now_rfc3339_utc())) {
                        print_and_log(job_line(e, "held spooler job " + request_id +
                                                      " released; its 'done' report is owed"));
                    } else if (!released) {
                        print_and_log("⚠️ Job " + e.id + ": held spooler job " + request_id +
                                      " could not be released: " + released.error());
                    }
                } else {
                    Status cancelled = engine.cancel_job ? engine.cancel_job(request_id) : Status(Error{"no spooler"});
                    if (cancelled && journal.withdrawn(e)) {
                        print_and_log(job_line(e, "held spooler job " + request_id +
                                                      " cancelled; the service no longer hands it out"));
                    } else if (!cancelled) {
                        print_and_log("⚠️ Job " + e.id + ": held spooler job " + request_id +
                                      " could not be cancelled: " + cancelled.error());
                    }
                }
                break;
            case SpoolerJob::State::other:
                break;
        }
    }
    cancel_late_jobs(journal, engine, jobs.value(), settled_jobs);
}

}  // namespace mirevale::jobs
