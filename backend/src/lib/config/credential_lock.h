// Telling a locked credential store from an empty one. On Linux the Secret
// Service client answers "no such entry" when the keyring holding the entry is
// locked and the unlock prompt was refused or could not be shown (no prompter,
// no display): that must not read as "no key".
#pragma once

#include <optional>
#include <string>

namespace mirevale::credentials::detail {

// Called after a read found no entry. The cause, when the store does hold the
// entry but keeps it locked; nothing when the entry is truly absent, or when the
// platform reports a locked store through the read itself.
std::optional<std::string> locked_entry_cause(const std::string& service, const std::string& account);

// Asked before a write that must not prompt. The cause, when writing an entry
// now would first open the store's unlock prompt; nothing when the write can
// go at once, or when the platform cannot tell (the write itself then says).
std::optional<std::string> write_needs_unlock();

// Whether the store holds the entry behind a lock that a read would first have
// to open (with its prompt), asked without unlocking anything. False where the
// entry is absent or readable at once, and where the platform cannot tell.
bool entry_locked(const std::string& service, const std::string& account);

}  // namespace mirevale::credentials::detail
