#include "printing/cancel.h"

namespace mirevale::printing {

namespace {
thread_local const std::atomic<bool>* t_flag = nullptr;
}

const char* const kCancelledText = "Print step abandoned after its time limit";

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(t_flag) { t_flag = flag; }
CancelScope::~CancelScope() { t_flag = previous_; }

const std::atomic<bool>* current_cancel_flag() { return t_flag; }

bool print_step_cancelled() { return t_flag != nullptr && t_flag->load(); }

}  // namespace mirevale::printing
