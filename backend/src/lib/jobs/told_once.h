// What lasts is told once: a journal entry that the spooler can never settle
// (on Windows the print names no spooler job) would otherwise be logged at
// every poll, every 3 seconds, for as long as it stays unsettled, which no
// age ends, and shown again after every start. The journal records it as
// unknowable, and where it has been told.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "jobs/journal.h"

namespace mirevale::jobs {

// The text the log and the page give for such an entry.
inline constexpr std::string_view kUnsettleableText =
    "The program ended while this order was printing, and this printer's share cannot say whether it came out: "
    "check the printer and, if the ticket is missing, make it again by hand. The order is not printed again by "
    "itself";

// True only the first time for this entry and `where` (kToldInLog,
// kToldOnPage), across runs.
bool first_time_told(JobJournal& journal, const JournalEntry& entry, std::int64_t where);

// An order that fails the same way at every poll (its kitchen has no printer,
// its printer is not available) comes back every 3 seconds until someone acts;
// its log line is written once per order and error (service, job id and the
// line), so that it does not push everything else out of the log. A new error
// for the order is logged again. A job without an id cannot be told apart, so
// its line comes each time. Remembered for the life of the process, the oldest
// forgotten first.
bool first_time_logged(std::string_view service, const nlohmann::json& job, const std::string& line);

// Forgets which orders' lines were logged (tests start each case afresh).
void forget_logged_failures_for_testing();

}  // namespace mirevale::jobs
