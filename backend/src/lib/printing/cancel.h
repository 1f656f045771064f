// The cancel flag of one print step. A step abandoned at its time limit must
// stop its download and never start a print tool afterwards: the blocking task
// installs the step's flag on its thread, and the download and print routines
// consult it without having it passed through every signature.
#pragma once

#include <atomic>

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

}  // namespace mirevale::printing
