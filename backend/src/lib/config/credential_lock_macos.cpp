#include "config/credential_lock.h"

namespace mirevale::credentials::detail {

// A locked login keychain asks for its password during the read itself; a
// refused prompt comes back as an error of the read, never as a missing entry.
std::optional<std::string> locked_entry_cause(const std::string&, const std::string&) { return std::nullopt; }

}  // namespace mirevale::credentials::detail
