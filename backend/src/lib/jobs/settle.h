// Settling the job journal with the spooler: entries whose outcome is not
// known (the program ended, or the spooler would not say, while a job was
// being printed) are looked up by their request id, or by the title that names
// their claim when lp ended before telling its id. Finished or on its way:
// printed, its "done" owed. Held: released when the service still hands the
// job out, otherwise cancelled. Never in the spooler (no request id, and no
// job of that title): free to print again. A job with a request id that the
// spooler no longer lists was released (a held job never leaves it) and its
// history purged since: printed. The spooler drops a finished job's title
// from its list soon after, so a held job found by its title gets its number
// recorded before it is released.
// When the spooler cannot tell, the entry waits for a later poll.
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

// `handed_out`: the ids (JSON text) of the jobs the service handed out in this
// poll, empty when it said it has none; nothing when its answer said neither
// (an error status): a held job is then neither released nor cancelled, and
// waits for a poll that got the service's list.
void settle_journal(JobJournal& journal, const std::string& service, const PrintEngine& engine,
                    const std::optional<std::set<std::string>>& handed_out, std::chrono::seconds stale_after);

}  // namespace mirevale::jobs
