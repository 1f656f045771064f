#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "support/process_spawn.h"

namespace mirevale::process::detail {

int open_pipe(int (&fds)[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t&) {
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

// The SIGPIPE a write to a pipe raises goes to the writing thread: it is
// blocked for this thread around the write and, when the write raised it, taken
// off again before the thread's mask is restored. One that was already pending
// is left alone.
ssize_t write_to_child(int fd, const char* data, std::size_t size) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);

    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int write_error = errno;

    if (n < 0 && write_error == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (::sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = write_error;
    return n;
}

}  // namespace mirevale::process::detail
