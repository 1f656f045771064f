/*
 * An owner is alive only when its pid now reports the same, non-empty start text.
 */
#include "support/process_identity.h"

namespace mirevale {

bool process_alive(const ProcessIdentity& owner) {
    if (owner.pid <= 0) return false;
    const std::string start = process_start_of(owner.pid);
    return !start.empty() && start == owner.start;
}

}  // namespace mirevale
