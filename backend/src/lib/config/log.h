// The in-memory log that the page shows: at most 200 time-stamped lines,
// oldest first, shared by every thread under one lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirevale {

inline constexpr std::size_t kLogCapacity = 200;

// Appends "[<RFC 3339 UTC time>] <message>"; drops the oldest line beyond 200.
void add_log(std::string_view message);

// A copy of every line, oldest first.
std::vector<std::string> get_latest_logs();

// Tests only: empties the buffer.
void clear_logs_for_testing();

}  // namespace mirevale
