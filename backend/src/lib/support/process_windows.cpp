// Windows body of the process runner, on the Win32 API alone (wide calls), so
// that it runs in the Windows test program under Wine and works on any thread,
// with or without a QCoreApplication. Not QProcess: a QProcess child runs
// before it can be put in a Job Object, and a child given limits must not
// run a single instruction outside its job.
//
// The child is created suspended, put in its job, then resumed. It inherits
// exactly its own three handles (STARTUPINFOEX with a handle list), never the
// pipes another thread is giving its own child at the same moment. This
// program's ends of the pipes are overlapped, and one loop on the calling
// thread writes the input, reads both outputs and watches the child, the
// deadline and the cancel: a child that writes before it reads its input
// cannot block us, and every callback of the command runs on this thread.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/command_line.h"
#include "support/environment_block.h"
#include "support/process.h"
#include "support/process_calls_windows.h"
#include "support/process_job.h"
#include "support/process_platform.h"
#include "support/utf8_path.h"
#include "support/windows_text.h"

namespace mirevale::process {

std::string signal_name(int) { return ""; }

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The exit code a killed child is given. It, and the status of a fault or an
// exception nobody caught (an access violation is 0xC0000005, a C++ exception
// 0xE06D7363, a .NET one 0xE0434352: any code with the top bit set), read as
// a crash rather than an exit. But -1: that is exit(-1), a program's own word.
constexpr UINT kKilledExitCode = 0xF291;
constexpr DWORD kReadChunk = 64 * 1024;
// Written a piece at a time, so that a large input never sits in one request.
constexpr std::size_t kWriteChunk = 1024 * 1024;
constexpr milliseconds kLongestWait{50};
// Read after the child has ended: what it left in a pipe is far less; a
// grandchild that keeps writing must not hold the run.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;

bool crashed(DWORD code) { return code == kKilledExitCode || (code >= 0x80000000u && code != 0xFFFFFFFFu); }

// A handle closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void close() {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// A folder the system reports through a GetSystem*DirectoryW-style call, as
// UTF-8; "" when the call fails.
template <typename Query>
std::string system_folder(Query query) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length >= buffer.size()) {
        // Too small: the answer was the size needed, terminator included.
        buffer.resize(length + 1);
        length = query(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length >= buffer.size()) return std::string();
    }
    return win::utf8(std::wstring_view(buffer.data(), length));
}

std::optional<std::wstring> own_variable(const wchar_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    return value;
}

bool same_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool is_file(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extensions a bare name may be started with, in PATHEXT's order. A
// PATHEXT without ".exe" is empty or broken: the system's usual list then.
std::vector<std::wstring> executable_extensions() {
    std::vector<std::wstring> found;
    bool has_exe = false;
    if (const auto value = own_variable(L"PATHEXT")) {
        std::wstring_view rest = *value;
        while (!rest.empty()) {
            const std::size_t semicolon = rest.find(L';');
            const std::wstring_view item = rest.substr(0, semicolon);
            if (item.size() > 1 && item.front() == L'.') {
                found.emplace_back(item);
                if (same_ignoring_case(item, L".exe")) has_exe = true;
            }
            if (semicolon == std::wstring_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    if (!has_exe) return {L".com", L".exe", L".bat", L".cmd"};
    return found;
}

// The environment the child gets: this program's, with `additions` set on top.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::wstring> inherited;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) inherited.emplace_back(p);
        FreeEnvironmentStringsW(current);
    }
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [name, value] : additions) wide.emplace_back(win::wide(name), win::wide(value));
    return environment_block(std::move(inherited), wide);
}

// A pipe between this program and the child: this program's end overlapped
// and not inheritable, the child's an ordinary inheritable handle.
struct Pipe {
    Handle ours;
    Handle theirs;
};

std::optional<Pipe> make_pipe(bool child_reads, DWORD& error) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\mirevale-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    Pipe pipe;
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    pipe.ours = Handle(CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                        kReadChunk, kReadChunk, 0, nullptr));
    if (!pipe.ours) {
        error = GetLastError();
        return std::nullopt;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const DWORD access = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
    pipe.theirs = Handle(CreateFileW(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!pipe.theirs) {
        error = GetLastError();
        return std::nullopt;
    }
    return pipe;
}

Handle open_null(bool for_writing) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
}

// This program's own output or error handle, as an inheritable copy for a
// child that writes where this program writes; NUL when it has none (a
// program without a console).
Handle forwarded(DWORD which) {
    const HANDLE own = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return Handle(copy);
    }
    return open_null(true);
}

// One output pipe read as the child writes, a chunk at a time.
// Cancels the overlapped read or write in flight on `pipe`, if any, and waits
// until the system no longer uses `overlapped` or the buffer behind it.
void cancel_pending(HANDLE pipe, OVERLAPPED& overlapped, bool& pending) {
    if (!pending) return;
    CancelIoEx(pipe, &overlapped);
    DWORD n = 0;
    GetOverlappedResult(pipe, &overlapped, &n, TRUE);
    pending = false;
}

class Reader {
public:
    Reader(Handle pipe, const std::function<bool(std::string_view)>* sink, std::string* into)
        : pipe_(std::move(pipe)),
          event_(system_calls().create_event(nullptr, TRUE, FALSE, nullptr)),
          sink_(sink),
          into_(into),
          buffer_(kReadChunk),
          error_(event_ ? 0 : GetLastError()) {}
    ~Reader() { abandon(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool open() const { return open_; }
    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }
    bool refused() const { return refused_; }
    // Why its event could not be made; 0 when it was.
    DWORD error() const { return error_; }

    void start() {
        while (open_ && !pending_) {
            overlapped_ = OVERLAPPED{};
            overlapped_.hEvent = event_.get();
            // Finished at once or not, the event is set when it is done.
            if (ReadFile(pipe_.get(), buffer_.data(), kReadChunk, nullptr, &overlapped_) ||
                GetLastError() == ERROR_IO_PENDING) {
                pending_ = true;
            } else {
                open_ = false;  // ERROR_BROKEN_PIPE: every writer has gone
            }
        }
    }

    // Takes a finished read (waiting for it when `wait`), hands its bytes on
    // and starts the next. False while the read is still under way.
    bool finish(bool wait) {
        if (!pending_) return true;
        DWORD n = 0;
        if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, wait ? TRUE : FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
            pending_ = false;
            open_ = false;
            return true;
        }
        pending_ = false;
        deliver(std::string_view(buffer_.data(), n));
        start();
        return true;
    }

    // After the child has ended: what it left in the pipe, and then no wait
    // for a grandchild that still holds the pipe open.
    void drain() {
        // Only what is read from here on counts against the limit: a run
        // that read 16 MiB while the child lived must still get its tail.
        drained_ = 0;
        while (open_ && drained_ < kDrainLimit) {
            if (finish(false) && !pending_) break;
            if (!pending_) continue;
            DWORD available = 0;
            if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
                finish(true);  // broken: the read ends with it
                continue;
            }
            if (available > 0) {
                finish(true);
                continue;
            }
            // Nothing left: the pending read is called off. It may have
            // taken bytes just before; they are handed on all the same.
            CancelIoEx(pipe_.get(), &overlapped_);
            DWORD n = 0;
            const bool got = GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE) != 0;
            pending_ = false;
            if (!got || n == 0) break;
            deliver(std::string_view(buffer_.data(), n));
            start();
        }
        abandon();
    }

private:
    void deliver(std::string_view piece) {
        drained_ += piece.size();
        if (piece.empty() || refused_) return;
        if (sink_ != nullptr && *sink_) {
            if (!(*sink_)(piece)) refused_ = true;
        } else {
            into_->append(piece);
        }
    }

    void abandon() {
        cancel_pending(pipe_.get(), overlapped_, pending_);
        open_ = false;
        pipe_.close();
    }

    Handle pipe_;
    Handle event_;
    const std::function<bool(std::string_view)>* sink_;
    std::string* into_;
    std::vector<char> buffer_;
    OVERLAPPED overlapped_{};
    bool open_ = true;
    bool pending_ = false;
    bool refused_ = false;
    std::size_t drained_ = 0;
    DWORD error_ = 0;
};

// The child's input, written as the child reads it; the next piece is asked
// for once the last one is written.
class Writer {
public:
    Writer(Handle pipe, const Command& command)
        : pipe_(std::move(pipe)),
          event_(system_calls().create_event(nullptr, TRUE, FALSE, nullptr)),
          command_(command),
          error_(event_ ? 0 : GetLastError()) {}
    ~Writer() { close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }
    DWORD error() const { return error_; }

    // Starts the next write unless one is under way or the input is done.
    void feed() {
        while (pipe_ && !pending_) {
            if (left_.empty()) {
                left_ = next_piece();
                if (left_.empty()) {
                    close();  // the end of the input
                    return;
                }
            }
            overlapped_ = OVERLAPPED{};
            overlapped_.hEvent = event_.get();
            const DWORD size = static_cast<DWORD>(std::min(left_.size(), kWriteChunk));
            if (WriteFile(pipe_.get(), left_.data(), size, nullptr, &overlapped_) ||
                GetLastError() == ERROR_IO_PENDING) {
                pending_ = true;
            } else {
                close();  // the child closed its input or ended
            }
        }
    }

    // Takes a finished write; false while it is still under way.
    bool finish() {
        if (!pending_) return true;
        DWORD n = 0;
        if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
            pending_ = false;
            close();
            return true;
        }
        pending_ = false;
        left_.remove_prefix(std::min<std::size_t>(n, left_.size()));
        return true;
    }

    void close() {
        cancel_pending(pipe_.get(), overlapped_, pending_);
        pipe_.close();
    }

private:
    std::string_view next_piece() {
        if (command_.stdin_data) {
            if (std::exchange(data_given_, true)) return {};
            return *command_.stdin_data;
        }
        if (command_.stdin_source) return command_.stdin_source();
        return {};
    }

    Handle pipe_;
    Handle event_;
    const Command& command_;
    OVERLAPPED overlapped_{};
    std::string_view left_;
    bool pending_ = false;
    bool data_given_ = false;
    DWORD error_ = 0;
};

// The attribute list that names the only handles the child inherits.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = GetLastError();
        }
    }
    ~InheritedHandles() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;

    DWORD error() const { return error_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD error_ = 0;
};

// A run whose child the runner lost sight of: what it read is dropped, the
// system's text stands for the rest.
Outcome lost_child(Outcome& out, std::string text) {
    Outcome lost;
    lost.run_error = std::move(text);
    lost.signal = static_cast<int>(kKilledExitCode);
    lost.timed_out = out.timed_out;
    lost.cancelled = out.cancelled;
    lost.stopped = out.stopped;
    return lost;
}

}  // namespace

SystemCalls& system_calls() {
    static SystemCalls calls;
    return calls;
}

// getenv would give the ANSI code page's bytes, and a folder on PATH under a
// profile named "张三" cannot be spelled in it.
std::optional<std::string> own_path_variable() {
    if (const auto value = own_variable(L"PATH")) return win::utf8(*value);
    return std::nullopt;
}

namespace {

Result<std::string> find_program(const std::string& program, const std::optional<std::string>& path_variable) {
    // A bare system tool name would be looked up in the current folder before
    // the system's: start the system's own by its full path, or nothing.
    if (const auto tool =
            system_tool_path(program, system_folder(GetSystemDirectoryW), system_folder(GetSystemWindowsDirectoryW))) {
        if (tool->empty() || !is_file(path_from_utf8(*tool))) return make_error("program not found");
        return *tool;
    }
    if (program.empty()) return make_error("program not found");

    const std::filesystem::path name = path_from_utf8(program);
    // A name with a folder part is checked as given.
    if (program.find_first_of("\\/:") != std::string::npos) {
        if (!is_file(name)) return make_error("program not found");
        return program;
    }
    const std::vector<std::wstring> extensions = executable_extensions();
    const std::wstring own_extension = name.extension().wstring();
    const bool runnable_as_named =
        !own_extension.empty() && std::any_of(extensions.begin(), extensions.end(), [&](const std::wstring& e) {
            return same_ignoring_case(e, own_extension);
        });
    std::string_view rest = path_variable ? std::string_view(*path_variable) : std::string_view();
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        std::string_view folder = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        if (folder.empty()) continue;
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::absolute(path_from_utf8(folder), ec) / name;
        if (ec) continue;
        if (runnable_as_named && is_file(base)) return utf8_from_path(base);
        for (const std::wstring& extension : extensions) {
            std::filesystem::path candidate = base;
            candidate += extension;
            if (is_file(candidate)) return utf8_from_path(candidate);
        }
    }
    return make_error("program not found");
}

bool is_batch_script(const std::string& file) {
    const std::wstring extension = path_from_utf8(file).extension().wstring();
    return same_ignoring_case(extension, L".bat") || same_ignoring_case(extension, L".cmd");
}

}  // namespace

Result<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path_variable) {
    Result<std::string> found = find_program(program, path_variable);
    // CreateProcessW would hand a script to cmd, which reads its arguments
    // again: "%OS%" expanded, "&" starting another command.
    if (found && is_batch_script(found.value())) {
        return make_error("the program found is a batch script (.bat or .cmd), which is never started: " +
                          found.value());
    }
    return found;
}

Outcome run_resolved(const std::string& file, const Command& command) {
    const std::wstring program = win::wide(file);
    // CreateProcessW takes no longer path, \\?\ or not.
    if (program.size() >= MAX_PATH) {
        return start_failure("the program's path is " + std::to_string(program.size()) +
                             " characters long, and Windows starts none longer than " + std::to_string(MAX_PATH - 1) +
                             ": " + file);
    }
    const Result<std::string> line = windows::windows_command_line(file, command.args);
    if (!line) return start_failure(line.error());
    std::wstring wide_line = win::wide(line.value());
    std::optional<std::wstring> environment;
    if (!command.env.empty()) environment = child_environment(command.env);

    // The child's three handles, and this program's ends of its pipes.
    DWORD error = 0;
    const bool has_input = command.stdin_data || command.stdin_source;
    Handle child_input, child_output, child_errors, our_input, our_output, our_errors;
    if (has_input) {
        auto pipe = make_pipe(true, error);
        if (!pipe) return start_failure(win::error_text(error));
        child_input = std::move(pipe->theirs);
        our_input = std::move(pipe->ours);
    } else {
        child_input = open_null(false);
    }
    if (command.capture_output) {
        auto output = make_pipe(false, error);
        if (!output) return start_failure(win::error_text(error));
        auto errors = make_pipe(false, error);
        if (!errors) return start_failure(win::error_text(error));
        child_output = std::move(output->theirs);
        our_output = std::move(output->ours);
        child_errors = std::move(errors->theirs);
        our_errors = std::move(errors->ours);
    } else {
        child_output = forwarded(STD_OUTPUT_HANDLE);
        child_errors = forwarded(STD_ERROR_HANDLE);
    }
    if (!child_input || !child_output || !child_errors) return start_failure(win::error_text(GetLastError()));

    // This program's ends, each with its event, before anything starts: a
    // child must not run that the loop below could not watch.
    Outcome out;
    std::optional<Writer> input;
    std::optional<Reader> output, errors;
    if (our_input) input.emplace(std::move(our_input), command);
    if (our_output) output.emplace(std::move(our_output), &command.stdout_sink, &out.stdout_bytes);
    if (our_errors) errors.emplace(std::move(our_errors), &command.stderr_sink, &out.stderr_bytes);
    for (const DWORD failed :
         {input ? input->error() : 0, output ? output->error() : 0, errors ? errors->error() : 0}) {
        if (failed != 0) return start_failure(win::error_text(failed));
    }

    InheritedHandles inherited({child_input.get(), child_output.get(), child_errors.get()});
    if (inherited.error() != 0) return start_failure(win::error_text(inherited.error()));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_input.get();
    startup.StartupInfo.hStdOutput = child_output.get();
    startup.StartupInfo.hStdError = child_errors.get();
    startup.lpAttributeList = inherited.list();
    // Suspended until it is in its job. CREATE_NO_WINDOW only when asked:
    // a PDF reader or explorer shows windows of its own.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (command.no_window) flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), wide_line.data(), nullptr, nullptr, TRUE, flags,
                        environment ? environment->data() : nullptr, nullptr, &startup.StartupInfo, &started)) {
        return start_failure(win::error_text(GetLastError()));
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    // The child has its own copies now; ours would keep its pipes open.
    child_input.close();
    child_output.close();
    child_errors.close();

    // In its job before its first instruction, with its limits if it has
    // any: a cancel or a deadline ends what it started too (powershell's
    // helpers, a reader's own processes), and so does the end of the run,
    // when the job closes.
    win::LimitedJob job(command.limits.value_or(ProcessLimits{}));
    if (!job.ok() || !job.assign(process.get())) {
        const std::string why = job.error();
        TerminateProcess(process.get(), kKilledExitCode);
        WaitForSingleObject(process.get(), INFINITE);
        return start_failure(why);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const std::string why = win::error_text(GetLastError());
        TerminateProcess(process.get(), kKilledExitCode);
        WaitForSingleObject(process.get(), INFINITE);
        return start_failure(why);
    }

    if (output) output->start();
    if (errors) errors->start();
    if (input) input->feed();

    const bool limited = command.timeout.count() > 0;
    const Clock::time_point deadline = limited ? Clock::now() + command.timeout : Clock::time_point::max();
    bool killed = false;
    const auto kill = [&] {
        if (killed) return;
        killed = true;
        job.kill_all(kKilledExitCode);
        TerminateProcess(process.get(), kKilledExitCode);
        if (input) input->close();
    };
    std::optional<std::string> lost;
    for (;;) {
        if (!killed) {
            if (limited && Clock::now() >= deadline) {
                out.timed_out = true;
                kill();
            } else if (command.cancel != nullptr && command.cancel->load()) {
                out.cancelled = true;
                kill();
            } else if ((output && output->refused()) || (errors && errors->refused())) {
                out.stopped = true;
                kill();
            }
        }
        std::vector<HANDLE> waits{process.get()};
        if (output && output->pending()) waits.push_back(output->event());
        if (errors && errors->pending()) waits.push_back(errors->event());
        if (input && input->pending()) waits.push_back(input->event());
        milliseconds wait = kLongestWait;
        if (limited && !killed) {
            wait = std::clamp(std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds(0), kLongestWait);
        }
        const DWORD woke = system_calls().wait(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                               static_cast<DWORD>(wait.count()));
        if (woke == WAIT_OBJECT_0) break;  // the child has ended
        if (woke == WAIT_FAILED) {
            // Waiting again would fail again, at full speed: the run ends
            // here, with the child and whatever it started.
            lost = win::error_text(GetLastError());
            kill();
            break;
        }
        if (output) output->finish(false);
        if (errors) errors->finish(false);
        if (input && input->finish() && !killed) input->feed();
    }
    if (input) input->close();
    if (lost) return lost_child(out, std::move(*lost));
    if (output) output->drain();
    if (errors) errors->drain();
    if ((output && output->refused()) || (errors && errors->refused())) out.stopped = true;

    DWORD code = 0;
    if (!system_calls().exit_code(process.get(), &code)) return lost_child(out, win::error_text(GetLastError()));
    if (crashed(code)) {
        out.signal = static_cast<int>(code);
    } else {
        out.exited_normally = true;
        out.exit_code = static_cast<int>(code);
    }
    return out;
}

}  // namespace detail
}  // namespace mirevale::process
