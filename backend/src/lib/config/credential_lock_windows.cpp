#include "config/credential_lock.h"

namespace mirevale::credentials::detail {

// The Credential Manager of a logged-in user is never locked.
std::optional<std::string> locked_entry_cause(const std::string&, const std::string&) { return std::nullopt; }

std::optional<std::string> write_needs_unlock() { return std::nullopt; }

bool entry_locked(const std::string&, const std::string&) { return false; }

}  // namespace mirevale::credentials::detail
