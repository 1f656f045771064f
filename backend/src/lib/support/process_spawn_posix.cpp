// POSIX body of the process runner: posix_spawn, pipes and poll(). Not
// QProcess: of a child a signal ended, Qt keeps only "crashed" and the signal,
// not whether the system wrote a core.
//
// Many threads run children at once and Qt may own SIGCHLD, so no handler is
// installed: each run waits for its own pid only, with waitpid(WNOHANG) between
// short poll() waits. The end of the child, not the end of its output, ends a
// run: a grandchild may hold the output pipes open long after the child is gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/os_error.h"
#include "support/process_platform.h"
#include "support/process_spawn.h"

extern char** environ;

namespace mirevale::process::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 64 * 1024;
// While nothing happens on the pipes the child is looked at after 1 ms, then
// after waits doubling up to this.
constexpr milliseconds kLongestNap{50};
// Read after the child has ended: what it left in a pipe is far less; a
// grandchild that keeps writing must not hold the run.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Not retried on EINTR: on Linux and macOS the descriptor is gone either way.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (const int err = open_pipe(fds)) return make_error(os_error_text(err));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Our ends only: the child's ends stay blocking, as programs expect.
void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

void record_status(int status, Outcome& out) {
    if (WIFEXITED(status)) {
        out.exited_normally = true;
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
        out.core_dumped = WCOREDUMP(status) != 0;
    }
}

// A started child until it is reaped. On every way out of a run, an exception
// included, the child is killed and reaped: none outlives its run or stays a zombie.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        Outcome ignored;
        kill_and_wait(ignored);
    }

    // True once the child has ended, its status written into `out`.
    bool ended(Outcome& out) { return reaped(WNOHANG, out); }

    void kill_and_wait(Outcome& out) {
        ::kill(pid_, SIGKILL);
        reaped(0, out);
    }

private:
    bool reaped(int options, Outcome& out) {
        int status = 0;
        pid_t result;
        do {
            result = ::waitpid(pid_, &status, options);
        } while (result < 0 && errno == EINTR);
        if (result == 0) return false;
        pid_ = -1;
        // Failing (ECHILD) only when SIGCHLD is ignored process-wide and the
        // system reaped the child itself: its status is lost and the outcome
        // stays "ended by a signal", never a success.
        if (result > 0) record_status(status, out);
        return true;
    }

    pid_t pid_;
};

// A child with our ends of its pipes; an end is closed when that stream is not
// captured (or, for the input, when there is none to give).
struct Started {
    Child child;
    Fd input;
    Fd output;
    Fd errors;
};

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSettings {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};

    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
};

// Standard input from the input pipe or /dev/null; standard output and error
// into the pipes when captured, else this program's own.
int connect_standard_streams(posix_spawn_file_actions_t& actions, const std::optional<Pipe>& input,
                             const std::optional<Pipe>& output, const std::optional<Pipe>& errors) {
    int err = input ? ::posix_spawn_file_actions_adddup2(&actions, input->read.get(), STDIN_FILENO)
                    : ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (err == 0 && output) err = ::posix_spawn_file_actions_adddup2(&actions, output->write.get(), STDOUT_FILENO);
    if (err == 0 && errors) err = ::posix_spawn_file_actions_adddup2(&actions, errors->write.get(), STDERR_FILENO);
    return err;
}

// The child starts with no signal blocked (whatever the calling thread blocks)
// and with SIGPIPE at its default even where this program ignores it.
int reset_signals(posix_spawnattr_t& attributes) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int err = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (err == 0) err = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (err == 0) err = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return err;
}

// The NULL-terminated array execve takes, pointing into `items`.
std::vector<char*> c_array(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

bool is_named(const std::pair<std::string, std::string>& variable, std::string_view name) {
    return variable.first == name;
}

// This program's environment with the command's variables set on top; of a
// name given twice the last value counts. Only read: other threads read it too.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::none_of(overrides.begin(), overrides.end(), [&](const auto& v) { return is_named(v, name); })) {
            entries.emplace_back(entry);
        }
    }
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        if (std::none_of(std::next(it), overrides.end(), [&](const auto& v) { return is_named(v, it->first); })) {
            entries.push_back(it->first + "=" + it->second);
        }
    }
    return entries;
}

Result<std::optional<Pipe>> pipe_if(bool wanted) {
    if (!wanted) return std::optional<Pipe>();
    auto pipe = make_pipe();
    if (!pipe) return make_error(pipe.error());
    return std::optional<Pipe>(std::move(pipe.value()));
}

Result<Started> start(const std::string& file, const Command& command) {
    auto input = pipe_if(command.stdin_data.has_value() || static_cast<bool>(command.stdin_source));
    if (!input) return make_error(input.error());
    auto output = pipe_if(command.capture_output);
    if (!output) return make_error(output.error());
    auto errors = pipe_if(command.capture_output);
    if (!errors) return make_error(errors.error());

    std::vector<std::string> arguments{file};
    arguments.insert(arguments.end(), command.args.begin(), command.args.end());
    std::vector<std::string> environment = child_environment(command.env);
    std::vector<char*> argv = c_array(arguments);
    std::vector<char*> envp = c_array(environment);

    SpawnSettings settings;
    int err = connect_standard_streams(settings.actions, input.value(), output.value(), errors.value());
    if (err == 0) err = reset_signals(settings.attributes);
    if (err == 0) err = keep_only_standard_descriptors(settings.actions, settings.attributes);
    pid_t pid = -1;
    if (err == 0) err = ::posix_spawn(&pid, file.c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data());
    if (err != 0) return make_error(os_error_text(err));

    // The child's ends close as the pipes go out of scope here, so the child
    // alone holds them and its end of output reaches us.
    Started started{Child(pid), Fd(), Fd(), Fd()};
    if (input.value()) started.input = std::move(input.value()->write);
    if (output.value()) started.output = std::move(output.value()->read);
    if (errors.value()) started.errors = std::move(errors.value()->read);
    for (const Fd* fd : {&started.input, &started.output, &started.errors}) {
        if (fd->is_open()) set_nonblocking(*fd);
    }
    return started;
}

// Where one output stream goes: collected into the outcome, or handed to the
// command's sink as it comes.
struct OutputTarget {
    std::string* collected;
    const std::function<bool(std::string_view)>* sink;
    std::size_t taken = 0;
    bool refused = false;

    void take(const char* data, std::size_t size) {
        taken += size;
        if (sink != nullptr && *sink) {
            if (!refused && !(*sink)(std::string_view(data, size))) refused = true;
        } else {
            collected->append(data, size);
        }
    }
};

// One read into `target`; the descriptor is closed at the end of the output
// or on an error. True when bytes came.
bool read_some(Fd& fd, OutputTarget& target, std::array<char, kReadChunk>& buffer) {
    ssize_t n;
    do {
        n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        target.take(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0 || errno != EAGAIN) fd.close();
    return false;
}

// The child's input: the command's bytes, or the pieces its source gives.
class InputFeed {
public:
    explicit InputFeed(const Command& command) : command_(command) {
        if (command.stdin_source) {
            rest_ = command.stdin_source();
        } else if (command.stdin_data) {
            rest_ = *command.stdin_data;
        }
    }
    bool empty() const { return rest_.empty(); }

    // One write of what is left; the input is closed once all is written
    // (the child sees its end) or when the child no longer reads it.
    void feed_some(Fd& fd) {
        const ssize_t n = write_to_child(fd.get(), rest_.data(), rest_.size());
        if (n > 0) rest_.remove_prefix(static_cast<std::size_t>(n));
        if (rest_.empty() && command_.stdin_source) rest_ = command_.stdin_source();
        if ((n < 0 && errno != EAGAIN) || rest_.empty()) fd.close();
    }

private:
    const Command& command_;
    std::string_view rest_;
};

// What is left in a pipe once the child has ended.
void drain(Fd& fd, OutputTarget& target, std::array<char, kReadChunk>& buffer) {
    const std::size_t limit = target.taken + kDrainLimit;
    while (fd.is_open() && target.taken < limit && !target.refused && read_some(fd, target, buffer)) {
    }
}

int poll_wait_ms(milliseconds nap, const std::optional<Clock::time_point>& deadline) {
    if (deadline) nap = std::min(nap, std::chrono::ceil<milliseconds>(*deadline - Clock::now()));
    return static_cast<int>(std::max<milliseconds::rep>(nap.count(), 0));
}

// Feeds the input and collects the output until the child ends, the time
// limit passes, the cancel is raised or a sink refuses more; then the child is
// killed and reaped.
Outcome supervise(Started& s, const Command& command) {
    Outcome out;
    InputFeed input(command);
    if (input.empty()) s.input.close();
    std::optional<Clock::time_point> deadline;
    if (command.timeout.count() > 0) deadline = Clock::now() + std::min(command.timeout, milliseconds(INT32_MAX));
    OutputTarget output{&out.stdout_bytes, &command.stdout_sink};
    OutputTarget errors{&out.stderr_bytes, &command.stderr_sink};

    auto buffer = std::make_unique<std::array<char, kReadChunk>>();
    milliseconds nap{1};
    while (!s.child.ended(out)) {
        if (deadline && Clock::now() >= *deadline) {
            s.child.kill_and_wait(out);
            out.timed_out = true;
            break;
        }
        if (command.cancel != nullptr && command.cancel->load()) {
            s.child.kill_and_wait(out);
            out.cancelled = true;
            break;
        }
        if (output.refused || errors.refused) {
            s.child.kill_and_wait(out);
            out.stopped = true;
            break;
        }
        std::array<pollfd, 3> fds{};
        std::array<Fd*, 3> owners{};
        nfds_t count = 0;
        for (Fd* fd : {&s.input, &s.output, &s.errors}) {
            if (!fd->is_open()) continue;
            fds[count] = pollfd{fd->get(), static_cast<short>(fd == &s.input ? POLLOUT : POLLIN), 0};
            owners[count++] = fd;
        }
        const int ready = ::poll(fds.data(), count, poll_wait_ms(nap, deadline));
        nap = ready > 0 ? milliseconds(1) : std::min(nap * 2, kLongestNap);
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0) continue;
            Fd& fd = *owners[i];
            if (&fd == &s.input) {
                input.feed_some(fd);
            } else {
                read_some(fd, &fd == &s.output ? output : errors, *buffer);
            }
        }
    }
    s.input.close();
    drain(s.output, output, *buffer);
    drain(s.errors, errors, *buffer);
    if (output.refused || errors.refused) out.stopped = true;
    return out;
}

}  // namespace

Outcome run_resolved(const std::string& file, const Command& command) {
    auto started = start(file, command);
    if (!started) return start_failure(started.error());
    return supervise(started.value(), command);
}

}  // namespace mirevale::process::detail
