// Linux and macOS body of the decoder process: posix_spawn with pipes, then
// one poll() loop that feeds the input, reads the answer straight into the
// image and watches the step's cancel and the time limit.
#include "printing/image_decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "printing/cancel.h"
#include "support/os_error.h"
#include "support/process.h"
#include "support/process_spawn.h"

extern char** environ;

namespace mirevale::printing {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { close(); }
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
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The started decoder; killed and reaped on every way out.
class Decoder {
public:
    ~Decoder() { kill_and_wait(); }
    pid_t pid = -1;
    int status = 0;
    bool reaped = false;

    bool ended() { return wait(WNOHANG); }
    void kill_and_wait() {
        if (pid <= 0 || reaped) return;
        ::kill(pid, SIGKILL);
        wait(0);
    }

private:
    bool wait(int options) {
        if (pid <= 0 || reaped) return true;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, options);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped = true;
        return true;
    }
};

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string folder_of_this_program() {
    if (QCoreApplication::instance() != nullptr) return QCoreApplication::applicationDirPath().toStdString();
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return ".";
    std::string file(path.data(), std::size_t(n));
    return file.substr(0, file.rfind('/'));
}

// Reads the answer as it comes: the head, then the rows straight into the
// image (allocated once the size is known and allowed) or the error text.
class Answer {
public:
    explicit Answer(ImageJob job) : job_(job) {}

    // False when reading should stop (a refusal or a broken answer); `error_` says why.
    bool take(int fd) {
        for (;;) {
            std::uint8_t* into;
            std::size_t want;
            if (kind_ == 'I' && head_done_) {
                into = image_.data.data() + filled_;
                want = image_.data.size() - filled_;
            } else if (kind_ == 'E' && head_done_) {
                into = reinterpret_cast<std::uint8_t*>(text_.data()) + filled_;
                want = text_.size() - filled_;
            } else {
                into = head_ + head_filled_;
                want = head_size() - head_filled_;
            }
            if (want == 0) return true;
            ssize_t n;
            do {
                n = ::read(fd, into, want);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return errno == EAGAIN;
            if (n == 0) {
                eof_ = true;
                return true;
            }
            if (head_done_) {
                filled_ += std::size_t(n);
            } else {
                head_filled_ += std::size_t(n);
                if (head_filled_ == 1) kind_ = char(head_[0]);
                if (kind_ != 'I' && kind_ != 'E') return fail("The image decoder answered out of turn");
                if (head_filled_ == head_size() && !start_body()) return false;
            }
        }
    }

    bool eof() const { return eof_; }
    bool complete() const { return head_done_ && filled_ == (kind_ == 'I' ? image_.data.size() : text_.size()); }
    bool is_image() const { return kind_ == 'I'; }
    const std::string& error() const { return error_; }
    std::string text() const { return text_; }
    DecodedImage& image() { return image_; }

private:
    std::size_t head_size() const { return kind_ == 0 ? 1 : kind_ == 'E' ? 5 : 10; }

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    bool start_body() {
        head_done_ = true;
        if (kind_ == 'E') {
            text_.resize(std::min<std::uint32_t>(le32(head_ + 1), 4096));
            return true;
        }
        const std::uint32_t width = le32(head_ + 1);
        const std::uint32_t height = le32(head_ + 5);
        const std::uint8_t layout = head_[9];
        if (layout > std::uint8_t(PixelLayout::rgba32f)) return fail("The image decoder answered out of turn");
        image_.width = width;
        image_.height = height;
        image_.layout = PixelLayout(layout);
        if (add_sizes(decoded_bytes(width, height, image_.layout), job_bytes(job_, width, height)) >
            IMAGE_MEMORY_LIMIT_BYTES) {
            return fail(too_large_text(width, height));
        }
        try {
            image_.data.resize(decoded_bytes(width, height, image_.layout));
        } catch (const std::bad_alloc&) {
            return fail("Out of memory");
        }
        return true;
    }

    ImageJob job_;
    std::uint8_t head_[10] = {};
    std::size_t head_filled_ = 0;
    char kind_ = 0;
    bool head_done_ = false;
    bool eof_ = false;
    std::size_t filled_ = 0;
    std::string text_;
    std::string error_;
    DecodedImage image_;
};

struct Started {
    Decoder decoder;
    Fd input;
    Fd output;
};

Status start(std::span<const std::uint8_t> bytes, ImageJob job, unsigned cpu_seconds, Started& started) {
    int in[2], out[2];
    if (const int err = process::detail::open_pipe(in)) return make_error(os_error_text(err));
    Fd in_read(in[0]), in_write(in[1]);
    if (const int err = process::detail::open_pipe(out)) return make_error(os_error_text(err));
    Fd out_read(out[0]), out_write(out[1]);

    std::string program = image_decoder_program();
    std::vector<std::string> args{program, "--input-bytes", std::to_string(bytes.size()), "--cpu-seconds",
                                  std::to_string(cpu_seconds), "--job", std::to_string(int(job))};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    int err = ::posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    // Qt's readers may warn on their error stream; nobody reads it.
    if (err == 0) err = ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (err == 0) err = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (err == 0) err = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (err == 0) err = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0) err = process::detail::keep_only_standard_descriptors(actions, attributes);
    pid_t pid = -1;
    if (err == 0) err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (err != 0) return make_error("The image decoder could not be started: " + os_error_text(err));
    started.decoder.pid = pid;
    for (int fd : {in_write.get(), out_read.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Ours now; the child's ends close with in_read and out_write here, so
    // the child alone holds them.
    started.input = std::move(in_write);
    started.output = std::move(out_read);
    return ok_status();
}

std::string ended_text(int status) {
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU)) return "The image took too long to decode";
    process::Outcome outcome;
    if (WIFEXITED(status)) {
        outcome.exited_normally = true;
        outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
        outcome.core_dumped = WCOREDUMP(status) != 0;
    }
    return "The image decoder failed (" + outcome.status_text() + ")";
}

}  // namespace

std::string image_decoder_program() {
    if (const char* set = std::getenv("MIREVALE_IMAGE_DECODER"); set != nullptr && *set != '\0') return set;
    return folder_of_this_program() + "/" + kImageDecoderName;
}

Result<DecodedImage> decode_in_decoder_process(std::span<const std::uint8_t> bytes, ImageJob job) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(IMAGE_DECODE_SECONDS);
    if (const StepControl* step = current_step_control()) deadline = std::min(deadline, step->deadline());
    const std::atomic<bool>* cancel = current_cancel_flag();
    if (cancel != nullptr && cancel->load()) return make_error(kCancelledText);

    Started s;
    if (const Status started = start(bytes, job, IMAGE_DECODE_SECONDS, s); !started) return make_error(started.error());

    Answer answer(job);
    std::size_t fed = 0;
    if (bytes.empty()) s.input.close();
    for (;;) {
        if (cancel != nullptr && cancel->load()) return make_error(kCancelledText);
        if (Clock::now() >= deadline) return make_error("The image took too long to decode");
        pollfd fds[2];
        nfds_t count = 0;
        if (s.output.is_open()) fds[count++] = {s.output.get(), POLLIN, 0};
        if (s.input.is_open()) fds[count++] = {s.input.get(), POLLOUT, 0};
        if (count == 0) break;
        const int ready = ::poll(fds, count, 20);
        if (ready < 0 && errno != EINTR) return make_error("The image decoder failed (" + os_error_text(errno) + ")");
        if (s.input.is_open()) {
            const ssize_t n = process::detail::write_to_child(s.input.get(), reinterpret_cast<const char*>(bytes.data()) + fed,
                                                            bytes.size() - fed);
            if (n > 0) fed += std::size_t(n);
            if ((n < 0 && errno != EAGAIN) || fed == bytes.size()) s.input.close();
        }
        if (s.output.is_open()) {
            if (!answer.take(s.output.get())) return make_error(answer.error());
            if (answer.eof() || answer.complete()) s.output.close();
        }
    }
    // The answer is in; the decoder ends right after writing it.
    while (!s.decoder.ended()) {
        if (cancel != nullptr && cancel->load()) return make_error(kCancelledText);
        if (Clock::now() >= deadline) return make_error("The image took too long to decode");
        ::usleep(1000);
    }
    if (answer.complete() && !answer.is_image()) return make_error(answer.text());
    if (answer.complete() && WIFEXITED(s.decoder.status) && WEXITSTATUS(s.decoder.status) == 0) {
        return std::move(answer.image());
    }
    return make_error(ended_text(s.decoder.status));
}

bool limit_this_process(std::uint64_t extra_bytes, unsigned cpu_seconds) {
    // What is mapped now (the program, its libraries): Linux says so in
    // /proc; elsewhere the address-space limit is not enforced anyway.
    std::uint64_t mapped = 0;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    rlimit space{};
    ::getrlimit(RLIMIT_AS, &space);
    const rlim_t wanted = rlim_t(add_sizes(mapped, extra_bytes));
    if (space.rlim_max == RLIM_INFINITY || wanted < space.rlim_max) space.rlim_max = wanted;
    space.rlim_cur = space.rlim_max;
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    if (cpu.rlim_max == RLIM_INFINITY || rlim_t(cpu_seconds) < cpu.rlim_max) cpu.rlim_max = cpu_seconds + 1;
    cpu.rlim_cur = std::min<rlim_t>(cpu_seconds, cpu.rlim_max);
    return ::setrlimit(RLIMIT_AS, &space) == 0 && ::setrlimit(RLIMIT_CPU, &cpu) == 0;
}

}  // namespace mirevale::printing
