// What the POSIX process runner (process_spawn_posix.cpp) needs that Linux and
// macOS spell differently (process_spawn_linux.cpp, process_spawn_macos.cpp).
// Internal to the support module.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>

namespace mirevale::process::detail {

// A pipe whose two ends are closed on exec, so a child that another thread
// starts meanwhile does not hold one open. 0, or the errno of the failure.
int open_pipe(int (&fds)[2]);

// The child keeps only the descriptors the file actions give it (0, 1 and 2),
// not those the rest of this program opened without close-on-exec. 0 or an errno.
int keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes);

// write() to a child's input; a child that no longer reads gives EPIPE, never a
// SIGPIPE that would end this program.
ssize_t write_to_child(int fd, const char* data, std::size_t size);

}  // namespace mirevale::process::detail
