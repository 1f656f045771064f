// Settling the job journal with the spooler: entries whose outcome is not
// known (the program ended, or the spooler would not say, while a job was
// being printed) are looked up in the spooler. A spooler job is an entry's
// only when its title names the entry's claim (its number alone says nothing:
// after a crash CUPS gives the numbers of the jobs it lost to new ones).
// Finished or on its way: printed, its "done" owed. Held: released, so that
// it prints once; the held job is the order's only print, and a service that
// hands each order out once waits for it. Cancelled or aborted: free to print
// again. No job of the entry's: a release the spooler accepted (the journal
// records it once accepted) - it counts as printed; none, or an earlier
// version's release that may never have gone out - free to print again (a
// held job that leaves the spooler unreleased, cancelled or its hold timed
// out, never printed). When the spooler cannot tell, the entry waits for a
// later poll.
// At every poll the held jobs of claims already settled are looked at too:
// a print tool that outlived its killed program can hand its job in late.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "jobs/engine.h"
#include "jobs/journal.h"

namespace mirevale::jobs {

// How long a claim may last before another copy takes it for abandoned: the
// step's limit, the grace for withdrawing its job and a margin.
std::chrono::seconds claim_stale_after(std::chrono::milliseconds print_limit);

// The spooler job title that names a claim.
std::string spooler_title(const JournalEntry& claim);

// Entries of every service address are settled. `service_answered`: this
// poll's pull got the service's list of jobs (or its word that it has none);
// when not (an error status), a held job is left held, and waits for a poll
// that got the service's answer. A journal that cannot be read is settled at
// a later poll.
void settle_journal(JobJournal& journal, const PrintEngine& engine, bool service_answered,
                    std::chrono::seconds stale_after);

}  // namespace mirevale::jobs
