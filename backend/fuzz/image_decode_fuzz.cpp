// libFuzzer harness for the road Qt's readers decode (GIF, WebP, TIFF, BMP,
// ICO, PNM): the structure checks and decode_with_qt as the image decoder
// process runs them, rows counted instead of sent. Every image it accepts
// must come out at exactly its promised size. Built by scripts/fuzz.sh
// (clang only); corpus/ holds small seed files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "printing/image.h"
#include "printing/image_qt.h"

using namespace mirevale::printing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t promised = 0;
    std::uint64_t received = 0;
    QtImageSink sink;
    sink.begin = [&](std::uint32_t width, std::uint32_t height, PixelLayout layout) {
        promised = decoded_bytes(width, height, layout);
        return true;
    };
    sink.rows = [&](const std::uint8_t* rows, std::size_t count) {
        // Touch every byte, so that a sanitizer sees any that was never written.
        volatile std::uint8_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) sum = std::uint8_t(sum + rows[i]);
        received += count;
        return true;
    };
    const auto decoded = decode_with_qt(std::span<const std::uint8_t>(data, size), ImageJob::bitmap, sink);
    if (decoded && received != promised) std::abort();
    return 0;
}
