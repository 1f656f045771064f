/*
 * Keeps the current print step's cancel flag and StepControl in thread-local slots, so code deep
 * inside a step can read them. Each scope saves the previous slot value and restores it on
 * destruction, so scopes nest and must end in reverse order on the thread that created them.
 * StepControl runs abandon and begin_tool under one mutex: a tool either starts before
 * abandonment, and abandon reports it, or it never starts.
 */
#include "printing/cancel.h"

namespace mirevale::printing {

namespace {
thread_local const std::atomic<bool>* t_flag = nullptr;
thread_local StepControl* t_control = nullptr;
}  // namespace

const char* const kCancelledText = "Print step abandoned after its time limit";

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(t_flag) { t_flag = flag; }
CancelScope::~CancelScope() { t_flag = previous_; }

const std::atomic<bool>* current_cancel_flag() { return t_flag; }

// When no flag is installed nothing can cancel the step, so the answer is false.
bool print_step_cancelled() { return t_flag != nullptr && t_flag->load(); }

bool StepControl::begin_tool() {
    std::lock_guard lock(mutex_);
    if (cancelled_.load()) return false;
    tool_started_ = true;
    return true;
}

// Under the lock this runs wholly before or wholly after begin_tool, never in between.
bool StepControl::abandon() {
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
    return tool_started_;
}

void StepControl::record(Withdrawal withdrawal) {
    std::lock_guard lock(mutex_);
    withdrawal_ = withdrawal;
}

Withdrawal StepControl::withdrawal() const {
    std::lock_guard lock(mutex_);
    return withdrawal_;
}

void StepControl::mark_outcome_unknown(std::string request_id) {
    std::lock_guard lock(mutex_);
    outcome_unknown_ = true;
    request_id_ = std::move(request_id);
}

bool StepControl::outcome_unknown() const {
    std::lock_guard lock(mutex_);
    return outcome_unknown_;
}

std::string StepControl::request_id() const {
    std::lock_guard lock(mutex_);
    return request_id_;
}

// flag_ installs the control's flag as well. The destructor body restores t_control first, and
// t_flag is restored afterwards when flag_ is destroyed.
StepScope::StepScope(StepControl* control)
    : previous_(t_control), flag_(control != nullptr ? control->cancel_flag() : nullptr) {
    t_control = control;
}
StepScope::~StepScope() { t_control = previous_; }

StepControl* current_step_control() { return t_control; }

// With a control installed, abandonment and tool start are decided together under its mutex; with
// only a bare flag, the flag is read once.
bool begin_print_tool() {
    if (t_control != nullptr) return t_control->begin_tool();
    return !print_step_cancelled();
}

}  // namespace mirevale::printing
