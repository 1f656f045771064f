// The cancel flag of one print step. A step abandoned at its time limit must
// stop its download and never start a print tool afterwards: the blocking task
// installs the step's flag on its thread, and the download and print routines
// consult it without having it passed through every signature.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "printing/step_journal_hooks.h"

namespace mirevale::printing {

// Installs `flag` for the current thread while the scope lives (nullptr: none).
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>* flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// The flag of the print step running on this thread, or nullptr. Downloads put
// it into http::Request::cancel.
const std::atomic<bool>* current_cancel_flag();

// True once this thread's print step has been abandoned: check right before
// starting a print tool.
bool print_step_cancelled();

// "Print step abandoned after its time limit"
extern const char* const kCancelledText;

// What became of a spooler job whose print tool was ended at its time limit.
enum class Withdrawal {
    none,       // no tool was ended
    withdrawn,  // nothing of it can print: no job was made, or it was held or cancelled
    printed,    // the spooler had already finished it
    unknown,    // the spooler did not say (it did not answer the cancel)
};

// Shared by a limited print step and its blocking task. Abandoning the step and
// starting a print tool exclude each other, so the step knows for certain
// whether a tool may still be running when it gives up.
class StepControl {
public:
    explicit StepControl(std::chrono::steady_clock::time_point deadline, StepJournalHooks hooks = {})
        : deadline_(deadline), hooks_(std::move(hooks)) {}

    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    const std::atomic<bool>* cancel_flag() const { return &cancelled_; }

    // False once the step was abandoned; otherwise records that a tool started.
    bool begin_tool();
    // Sets the cancel flag; true when a print tool was started before it.
    bool abandon();

    void record(Withdrawal withdrawal);
    Withdrawal withdrawal() const;

    const StepJournalHooks& hooks() const { return hooks_; }
    // The spooler would not say what became of the step's job (a release or
    // cancel that failed or timed out, a spooler that did not answer): the
    // job may or may not print, so it must not be reported either way.
    void mark_outcome_unknown(std::string request_id);
    bool outcome_unknown() const;
    std::string request_id() const;

private:
    const std::chrono::steady_clock::time_point deadline_;
    const StepJournalHooks hooks_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    bool tool_started_ = false;
    bool outcome_unknown_ = false;
    std::string request_id_;
    Withdrawal withdrawal_ = Withdrawal::none;
};

// Installs `control` (and its cancel flag) for the current thread while the
// scope lives.
class StepScope {
public:
    explicit StepScope(StepControl* control);
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

private:
    StepControl* previous_;
    CancelScope flag_;
};

// The control of the print step running on this thread, or nullptr.
StepControl* current_step_control();

// Called right before a print tool starts: false when this thread's step was
// abandoned (the tool must not start).
bool begin_print_tool();

}  // namespace mirevale::printing
