// The venue key in the user's credential store of the operating system (login
// keychain on macOS, Credential Manager on Windows, Secret Service on Linux),
// kept out of config.json. Never falls back to an unencrypted file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace mirevale::credentials {

// The program's entry: service "mirevale-printer", account "venue-key".
inline constexpr const char* kService = "mirevale-printer";
inline constexpr const char* kAccount = "venue-key";

// Puts `key` into the entry, replacing what it held. Where the store is locked
// this opens its unlock prompt and waits for it.
Status store_key(std::string_view key);

// Why store_key would now open the store's unlock prompt, or nothing when it
// would not (or the platform cannot tell). Asks without unlocking anything.
std::optional<std::string> write_needs_unlock();

// The stored key, or the empty text when the entry does not exist. A store that
// cannot be reached, or that holds the entry locked (where the platform can, the
// read first asks the user to unlock it), is an error, never the empty text.
Result<std::string> load_key();

// Whether the entry is held behind a lock that a read would first open with the
// store's unlock prompt. Asks without unlocking anything; false where the
// platform cannot tell (its read then asks by itself).
bool key_locked();

// The read of a locked entry, which waits for the person at the unlock prompt
// as long as the program runs. Started by the first call and joined by every
// call after it while it lasts, so the store shows one prompt however often the
// page asks; its answer goes to the first call after it came, however late.
// Nothing when `wait` passed first: the read goes on and a later call collects it.
std::optional<Result<std::string>> wait_for_locked_key(std::chrono::milliseconds wait);

// Deletes the entry; a missing entry is not an error.
Status remove_key();

// Tests only: points the calls above at another entry, so that a test run never
// touches the real one.
void use_entry_for_testing(std::string service, std::string account);

}  // namespace mirevale::credentials
