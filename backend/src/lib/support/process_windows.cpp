// Windows body of the process runner, on the Win32 API alone (wide calls), so
// that it runs in the Windows test program under Wine and works on any thread,
// with or without a QCoreApplication. Not QProcess: a QProcess child runs
// before it can be put in a Job Object, and a child must not run a single
// instruction outside its job.
//
// The child is created suspended, put in its job, then resumed
// (process_start_windows.cpp). It inherits exactly its own three handles,
// never the pipes another thread is giving its own child at the same moment.
// This program's ends of the pipes are overlapped (process_pipes_windows.cpp),
// and the loop here, on the calling thread, writes the input, reads both
// outputs and watches the child, the deadline and the cancel: a child that
// writes before it reads its input cannot block us, and every callback of the
// command runs on this thread. A wait the system refuses ends the run: waiting
// again would fail again, at full speed.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/process_calls_windows.h"
#include "support/process_pipes_windows.h"
#include "support/process_platform.h"
#include "support/process_start_windows.h"
#include "support/windows_text.h"

namespace mirevale::process {

std::string signal_name(int) { return ""; }

namespace detail {

SystemCalls& system_calls() {
    static SystemCalls calls;
    return calls;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLongestWait{50};

// The runner's own kill, and the status of a fault or an exception nobody
// caught (an access violation is 0xC0000005, a C++ exception 0xE06D7363, a
// .NET one 0xE0434352: any code with the top bit set), read as a crash rather
// than an exit. But -1: that is exit(-1), a program's own word.
bool crashed(DWORD code) { return code == kKilledExitCode || (code >= 0x80000000u && code != 0xFFFFFFFFu); }

// One run from its start to its child's end: this program's ends of the
// pipes, the deadline, the cancel and the sinks' word.
class Run {
public:
    Run(const Command& command, StartedChild& child, Outcome& out)
        : command_(command),
          child_(child),
          out_(out),
          limited_(command.timeout.count() > 0),
          deadline_(limited_ ? Clock::now() + command.timeout : Clock::time_point::max()) {}

    // Each end made with its event before the child starts: a child must not
    // run that the loop could not watch. The system's text when one failed.
    std::optional<std::string> open(ChildStreams& streams) {
        if (streams.our_input) input_.emplace(std::move(streams.our_input), command_);
        if (streams.our_output)
            output_.emplace(std::move(streams.our_output), &command_.stdout_sink, &out_.stdout_bytes);
        if (streams.our_errors)
            errors_.emplace(std::move(streams.our_errors), &command_.stderr_sink, &out_.stderr_bytes);
        for (const DWORD failed :
             {input_ ? input_->error() : 0, output_ ? output_->error() : 0, errors_ ? errors_->error() : 0}) {
            if (failed != 0) return win::error_text(failed);
        }
        return std::nullopt;
    }

    // Until the child has ended, or the system refused a wait (its text).
    std::optional<std::string> watch() {
        if (output_) output_->start();
        if (errors_) errors_->start();
        if (input_) input_->feed();
        for (;;) {
            if (!killed_) check_for_an_end();
            std::vector<HANDLE> waits{child_.process.get()};
            if (output_ && output_->pending()) waits.push_back(output_->event());
            if (errors_ && errors_->pending()) waits.push_back(errors_->event());
            if (input_ && input_->pending()) waits.push_back(input_->event());
            const DWORD woke = system_calls().wait(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                                   static_cast<DWORD>(next_wait().count()));
            if (woke == WAIT_OBJECT_0) return std::nullopt;  // the child has ended
            if (woke == WAIT_FAILED) {
                std::string why = win::error_text(GetLastError());
                kill();
                return why;
            }
            if (output_) output_->finish(false);
            if (errors_) errors_->finish(false);
            if (input_ && input_->finish() && !killed_) input_->feed();
        }
    }

    // After the child's end: what it left in its pipes.
    void drain() {
        if (input_) input_->close();
        if (output_) output_->drain();
        if (errors_) errors_->drain();
        if (refused()) out_.stopped = true;
    }

private:
    bool refused() const { return (output_ && output_->refused()) || (errors_ && errors_->refused()); }

    void check_for_an_end() {
        if (limited_ && Clock::now() >= deadline_) {
            out_.timed_out = true;
            kill();
        } else if (command_.cancel != nullptr && command_.cancel->load()) {
            out_.cancelled = true;
            kill();
        } else if (refused()) {
            out_.stopped = true;
            kill();
        }
    }

    milliseconds next_wait() const {
        if (!limited_ || killed_) return kLongestWait;
        return std::clamp(std::chrono::ceil<milliseconds>(deadline_ - Clock::now()), milliseconds(0), kLongestWait);
    }

    // The child and everything it started.
    void kill() {
        if (std::exchange(killed_, true)) return;
        child_.job->kill_all(kKilledExitCode);
        TerminateProcess(child_.process.get(), kKilledExitCode);
        if (input_) input_->close();
    }

    const Command& command_;
    StartedChild& child_;
    Outcome& out_;
    const bool limited_;
    const Clock::time_point deadline_;
    bool killed_ = false;
    std::optional<Writer> input_;
    std::optional<Reader> output_, errors_;
};

// A run whose child the runner lost sight of: what it read is dropped, the
// system's text stands for the rest.
Outcome lost_child(const Outcome& out, std::string text) {
    Outcome lost;
    lost.run_error = std::move(text);
    lost.signal = static_cast<int>(kKilledExitCode);
    lost.timed_out = out.timed_out;
    lost.cancelled = out.cancelled;
    lost.stopped = out.stopped;
    return lost;
}

}  // namespace

Outcome run_resolved(const std::string& file, const Command& command) {
    // CreateProcessW takes no longer path, \\?\ or not.
    const std::size_t length = win::wide(file).size();
    if (length >= MAX_PATH) {
        return start_failure("the program's path is " + std::to_string(length) +
                             " characters long, and Windows starts none longer than " + std::to_string(MAX_PATH - 1) +
                             ": " + file);
    }
    ChildStreams streams;
    if (auto why = make_streams(command, streams)) return start_failure(std::move(*why));
    Outcome out;
    StartedChild child;
    {
        Run run(command, child, out);
        if (auto why = run.open(streams)) return start_failure(std::move(*why));
        if (auto why = start_in_job(file, command, streams, child)) return start_failure(std::move(*why));
        if (auto lost = run.watch()) return lost_child(out, std::move(*lost));
        run.drain();
    }
    DWORD code = 0;
    if (!system_calls().exit_code(child.process.get(), &code)) return lost_child(out, win::error_text(GetLastError()));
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
