// The image decoder process: the formats of image_readers.h (all but PNG and
// JPEG) are decoded outside the program, in `mirevale-image-decoder`, a small program
// built beside it and found next to it. The operating system bounds that
// process (Linux and macOS: an address-space and CPU-time limit it applies to
// itself before it reads its input; Windows: a Job Object with the same
// bounds, which holds it from its first instruction and ends it with the
// program), and the program ends it at the print step's time limit or
// cancel. Whatever a hostile file makes a decoder allocate or loop over stays
// there.
//
// What passes between them: the file's bytes on the decoder's standard input,
// then on its standard output one message, either
//   'I', width (u32 LE), height (u32 LE), layout (u8, PixelLayout), the rows
//   (width x height x bytes_per_pixel bytes, top to bottom, no padding), or
//   'E', length (u32 LE), the error text (UTF-8).
// The program checks the size against its bound before it allocates the
// rows, and reads them straight into the image it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

inline constexpr const char* kImageDecoderName = "mirevale-image-decoder";

// What the decoder may map past its bound once it has limited itself: its
// heap's own overhead and what its libraries map on first use. Measured:
// a 3000 x 3000 TIFF or PPM peaks within 1 MB of its image and input, so
// this is margin, not need.
inline constexpr std::uint64_t IMAGE_DECODER_BASE_BYTES = 32ull * 1024 * 1024;

// A decode that no print step limits ends after this long.
inline constexpr int IMAGE_DECODE_SECONDS = 30;

// The decoder's exit code when an allocation failed after it had sent the
// image's head (before it, it answers "Out of memory" itself).
inline constexpr int kDecoderOutOfMemoryExit = 3;

// Windows: the exit code of a decoder its own clock ended (end_this_process_after;
// elsewhere SIGALRM ends it).
inline constexpr int kDecoderOutOfTimeExit = 4;

// Decodes `bytes` in the decoder process. Errors: the decoder's own texts
// (image_readers.h); too_large_text when the decoded image and `job` would pass
// IMAGE_MEMORY_LIMIT_BYTES; kCancelledText when this thread's print step was
// abandoned meanwhile; "The image took too long to decode" past
// IMAGE_DECODE_SECONDS (or its CPU limit); "Out of memory" when the decoder
// ran out of its address space (also after it had begun the image); "The
// image decoder could not be started:
// {reason}" and "The image decoder failed ({status})" otherwise.
// The file's bytes, held by the caller meanwhile, count in the bound with
// the image, and so does `held_beside` (whatever else the caller holds for
// this decode: the Base64 text the file came in). At most image_decoder_slots() decoders run at once; a decode
// waits its turn within its step's time limit and cancel.
Result<DecodedImage> decode_in_decoder_process(std::span<const std::uint8_t> bytes, ImageJob job,
                                               std::uint64_t held_beside = 0);

// One a core (at least one).
std::size_t image_decoder_slots();

// How many decodes wait for a slot now.
std::size_t image_decoders_waiting();

// The decoder's path: MIREVALE_IMAGE_DECODER when set (the test suites, which
// do not run from the build folder), else kImageDecoderName next to this
// program (with ".exe" on Windows).
std::string image_decoder_program();

// Run by the decoder on itself before it reads its input: no more address
// space than it has mapped now plus `extra_bytes`, `cpu_seconds` of
// processor time, and no core file. False when the system refused.
// Windows: the Job Object the program started it in holds those bounds; here
// it only turns off the system's error dialogs, which would hold a faulting
// decoder until someone answered them.
bool limit_this_process(std::uint64_t extra_bytes, unsigned cpu_seconds);

// Run by the decoder once it is bounded: ends it after `seconds` (at least
// one) whatever it is doing, with no answer and a non-zero status, should the
// program no longer be there to end it. Linux and macOS: alarm(), so SIGALRM;
// Windows: a timer that ends it with kDecoderOutOfTimeExit.
void end_this_process_after(unsigned seconds);

}  // namespace mirevale::printing
