// Stand-in for the credential store in the Wine suite (QtKeychain has no
// Windows build here): the key lives in memory, so that the settings code
// around it runs as it does on a counter PC.
#include <chrono>
#include <optional>
#include <string>

#include "config/credential_lock.h"
#include "config/credential_store.h"

namespace mirevale::credentials {
namespace {
std::optional<std::string>& entry() {
    static std::optional<std::string> key;
    return key;
}
}  // namespace

Status store_key(std::string_view key) {
    entry() = std::string(key);
    return ok_status();
}

Result<std::string> load_key() { return entry().value_or(std::string()); }

// The Credential Manager has no lock: a read never waits for a prompt.
bool key_locked() { return false; }

std::optional<Result<std::string>> wait_for_locked_key(std::chrono::milliseconds) { return load_key(); }

Status remove_key() {
    entry().reset();
    return ok_status();
}

void use_entry_for_testing(std::string, std::string) {}

// The Credential Manager has no lock to ask about.
std::optional<std::string> write_needs_unlock() { return detail::write_needs_unlock(); }

}  // namespace mirevale::credentials
