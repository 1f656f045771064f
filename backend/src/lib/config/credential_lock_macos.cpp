#include "config/credential_lock.h"

namespace mirevale::credentials::detail {

// A locked login keychain asks for its password during the read itself; a
// refused prompt comes back as an error of the read, never as a missing entry.
std::optional<std::string> locked_entry_cause(const std::string&, const std::string&) { return std::nullopt; }

// The login keychain is unlocked with the user's session; where it is locked
// all the same, the write asks for its password itself.
std::optional<std::string> write_needs_unlock() { return std::nullopt; }

// The keychain asks during the read itself and cannot be asked beforehand.
bool entry_locked(const std::string&, const std::string&) { return false; }

}  // namespace mirevale::credentials::detail
