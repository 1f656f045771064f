// What the decoder sets on itself on Windows: no error dialogs, and its own
// clock. Apart from image_decoder_process_windows.cpp so that the decoder
// links the readers' library alone, as it does on Linux and macOS.
#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "printing/image_decoder_process.h"

namespace mirevale::printing {

namespace {

void CALLBACK time_is_up(PVOID, BOOLEAN) {
    // As SIGALRM's default action: ended at once, no answer, nothing run at exit.
    TerminateProcess(GetCurrentProcess(), kDecoderOutOfTimeExit);
}

}  // namespace

bool limit_this_process(std::uint64_t, unsigned) {
    // The bounds are its Job Object's. A fault ends it at once, as the job's
    // DIE_ON_UNHANDLED_EXCEPTION does, without a dialog nobody at the counter
    // would answer.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return true;
}

void end_this_process_after(unsigned seconds) {
    HANDLE timer = nullptr;
    const DWORD ms = std::clamp(seconds, 1u, 86400u) * 1000;
    // Without a timer the program's deadline and the job still end it.
    CreateTimerQueueTimer(&timer, nullptr, &time_is_up, nullptr, ms, 0, WT_EXECUTEONLYONCE);
}

}  // namespace mirevale::printing
