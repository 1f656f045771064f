// The bodies of the 36 commands, bound to the modules that own their work.
#pragma once

#include "shell/registry.h"

namespace mirevale::shell {

Bodies make_command_bodies();
// The asynchronous commands that hand their work to the blocking pool and
// leave their worker thread at once.
DeferredBodies make_deferred_command_bodies();

}  // namespace mirevale::shell
