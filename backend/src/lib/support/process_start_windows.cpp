/*
 * Starts a Windows child for the process runner. make_streams fills ChildStreams with the child's
 * three handles (pipes, a null input or this program's own output handles) and this program's ends
 * of any pipes. start_in_job then needs those streams: it creates the child suspended, letting it
 * inherit only those three handles, closes the child's ends here, puts the child in a job and only
 * then resumes it. Once CreateProcessW has succeeded, any later failure kills the suspended child
 * and waits for it.
 */
#include "support/process_start_windows.h"

#include <algorithm>
#include <cwchar>
#include <utility>
#include <vector>

#include "support/command_line.h"
#include "support/environment_block.h"
#include "support/process_pipes_windows.h"
#include "support/windows_text.h"

namespace mirevale::process::detail {
namespace {

// The environment the child gets: this program's, with `additions` set on top.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::wstring> inherited;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        // The block is a run of null-terminated strings ended by an empty one, so each step skips
        // a string and its terminator, and the loop stops at the final empty string.
        for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) inherited.emplace_back(p);
        FreeEnvironmentStringsW(current);
    }
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    for (const auto& [name, value] : additions) wide.emplace_back(win::wide(name), win::wide(value));
    return environment_block(std::move(inherited), wide);
}

// The attribute list that names the only handles the child inherits.
class InheritedHandles {
public:
    // The three handles may coincide, so each is listed once after sorting.
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        std::sort(handles_.begin(), handles_.end());
        handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
        SIZE_T size = 0;
        // This first call only reports the size the list needs; it is expected to fail, so its
        // result is not checked.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        // Set only after a successful initialisation, so the destructor deletes only a list that
        // was initialised. handles_ is a member because the attribute points into its data for as
        // long as the list exists.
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

// Ends a child that never ran an instruction, and gives why.
std::string abandoned(const win::Handle& process, std::string why) {
    // The child is still suspended here, so it never ran; the wait means it is gone before the
    // error is returned.
    TerminateProcess(process.get(), kKilledExitCode);
    WaitForSingleObject(process.get(), INFINITE);
    return why;
}

}  // namespace

std::optional<std::string> make_streams(const Command& command, ChildStreams& streams) {
    DWORD error = 0;
    // An input pipe exists only when there is data or a source to feed; otherwise the child reads
    // from the null device.
    if (command.stdin_data || command.stdin_source) {
        auto pipe = make_pipe(true, error);
        if (!pipe) return win::error_text(error);
        streams.child_input = std::move(pipe->theirs);
        streams.our_input = std::move(pipe->ours);
    } else {
        streams.child_input = open_null(false);
    }
    // Output and errors are either both piped or both this program's own, never mixed.
    if (command.capture_output) {
        auto output = make_pipe(false, error);
        if (!output) return win::error_text(error);
        auto errors = make_pipe(false, error);
        if (!errors) return win::error_text(error);
        streams.child_output = std::move(output->theirs);
        streams.our_output = std::move(output->ours);
        streams.child_errors = std::move(errors->theirs);
        streams.our_errors = std::move(errors->ours);
    } else {
        streams.child_output = forwarded(STD_OUTPUT_HANDLE);
        streams.child_errors = forwarded(STD_ERROR_HANDLE);
    }
    // A failed open_null or forwarded leaves an empty handle; the system's last error gives the
    // text.
    if (!streams.child_input || !streams.child_output || !streams.child_errors) return win::error_text(GetLastError());
    return std::nullopt;
}

std::optional<std::string> start_in_job(const std::string& file, const Command& command, ChildStreams& streams,
                                        StartedChild& started) {
    const Result<std::string> line = windows::windows_command_line(file, command.args);
    if (!line) return line.error();
    std::wstring wide_line = win::wide(line.value());
    std::optional<std::wstring> environment;
    // With no variables to set, no block is passed and the child gets this program's environment
    // as it is.
    if (!command.env.empty()) environment = child_environment(command.env);

    InheritedHandles inherited({streams.child_input.get(), streams.child_output.get(), streams.child_errors.get()});
    if (inherited.error() != 0) return win::error_text(inherited.error());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.child_input.get();
    startup.StartupInfo.hStdOutput = streams.child_output.get();
    startup.StartupInfo.hStdError = streams.child_errors.get();
    startup.lpAttributeList = inherited.list();
    // Suspended until it is in its job. CREATE_NO_WINDOW only when asked:
    // a PDF reader or explorer shows windows of its own.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (command.no_window) flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION info{};
    const std::wstring program = win::wide(file);
    // Inheritance is switched on (TRUE), but the attribute list limits it to the three listed
    // handles.
    if (!CreateProcessW(program.c_str(), wide_line.data(), nullptr, nullptr, TRUE, flags,
                        environment ? environment->data() : nullptr, nullptr, &startup.StartupInfo, &info)) {
        return win::error_text(GetLastError());
    }
    // Both handles are owned at once, so they close on every return below; the thread handle
    // serves only to resume the child.
    started.process = win::Handle(info.hProcess);
    const win::Handle thread(info.hThread);
    // The child has its own copies now; ours would keep its pipes open.
    streams.child_input.close();
    streams.child_output.close();
    streams.child_errors.close();

    // In its job before its first instruction, with its limits if it has
    // any: a cancel or a deadline ends what it started too (powershell's
    // helpers, a reader's own processes), and so does the end of the run,
    // when the job closes.
    started.job = std::make_unique<win::LimitedJob>(command.limits.value_or(ProcessLimits{}));
    // A job that failed to set up, or to take the child, abandons it before it runs.
    if (!started.job->ok() || !started.job->assign(started.process.get())) {
        return abandoned(started.process, started.job->error());
    }
    // ResumeThread returns the previous suspend count, or (DWORD)-1 on failure.
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        return abandoned(started.process, win::error_text(GetLastError()));
    }
    return std::nullopt;
}

}  // namespace mirevale::process::detail
