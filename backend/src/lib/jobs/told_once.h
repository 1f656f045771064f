// What lasts is told once: a journal entry that the spooler can never settle
// (on Windows the print names no spooler job) would otherwise be logged at
// every poll, every 3 seconds, for as long as it stays unsettled, which no
// age ends. Each entry is remembered here, for the life of the program, once
// it has been told.
#pragma once

#include <string>
#include <string_view>

#include "jobs/journal.h"

namespace mirevale::jobs {

// The text the log and the page give for such an entry.
inline constexpr std::string_view kUnsettleableText =
    "The program ended while this order was printing, and this printer's share cannot say whether it came out: "
    "check the printer and, if the ticket is missing, make it again by hand. The order is not printed again by "
    "itself";

// True only the first time for this entry and `what` ("logged", "shown").
bool first_time_told(const JournalEntry& entry, const std::string& what);

}  // namespace mirevale::jobs
