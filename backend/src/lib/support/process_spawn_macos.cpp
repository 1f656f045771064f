// macOS has no pipe2, no closefrom file action and no sigtimedwait; a spawn
// flag and a per-descriptor switch do their work.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/process_spawn.h"

namespace mirevale::process::detail {

// The ends are close-on-exec only a moment after pipe() returns; children
// close every descriptor they are not given (below), so none leaks in that moment.
int open_pipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) return errno;
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return err;
    }
    return 0;
}

int keep_only_standard_descriptors(posix_spawn_file_actions_t&, posix_spawnattr_t& attributes) {
    short flags = 0;
    if (const int err = ::posix_spawnattr_getflags(&attributes, &flags)) return err;
    return ::posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
}

// The switch belongs to the open pipe, which only this program writes to.
ssize_t write_to_child(int fd, const char* data, std::size_t size) {
    if (::fcntl(fd, F_SETNOSIGPIPE, 1) != 0) return -1;
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace mirevale::process::detail
