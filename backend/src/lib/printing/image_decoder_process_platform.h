// What the decoder process needs from the platform (image_decoder_process_posix.cpp,
// image_decoder_process_windows.cpp). Internal to the printing module.
#pragma once

#include "support/process.h"

namespace mirevale::printing::detail {

// True when the decoder was ended by one of its own time limits (its
// processor time, or its own clock at its deadline) rather than by this
// program or a fault.
bool ended_by_its_own_clock(const process::Outcome& outcome);

}  // namespace mirevale::printing::detail
