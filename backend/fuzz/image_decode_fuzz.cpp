// libFuzzer harness for the image decoders, each format on the road the
// program takes for it: PNG (also inside an icon) and JPEG through our own
// decoders, the others as the image decoder process runs them (rows counted
// instead of sent): GIF through giflib and our compositing, WebP through
// libwebp, TIFF through libtiff, BMP, icon bitmaps and PNM through our
// strict readers. Every image
// accepted must come out at exactly its promised size, on every job the
// program builds from an image. Built by
// scripts/fuzz.sh (clang only); corpus/ holds small seed files. The
// sanitizers cannot see a pixel that was never written: the heap-fill and
// valgrind tests run the corpus for that (backend/tests/printing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "printing/image.h"
#include "printing/image_jpeg.h"
#include "printing/image_png.h"
#include "printing/image_readers.h"
#include "printing/image_structure.h"

using namespace mirevale::printing;

namespace {

// Touch every byte, so that a sanitizer sees one past a buffer.
void touch(const std::uint8_t* bytes, std::size_t count) {
    volatile std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum = std::uint8_t(sum + bytes[i]);
}

void check_decoded(const mirevale::Result<DecodedImage>& decoded) {
    if (!decoded) return;
    const DecodedImage& image = decoded.value();
    if (image.data.size() != decoded_bytes(image.width, image.height, image.layout)) std::abort();
    touch(image.data.data(), image.data.size());
}

// One input on one job: each job refuses at its own size from the header,
// so a size that wraps can pass one job's check and not another's.
void decode_for(std::span<const std::uint8_t> bytes, ImageFormat format, ImageJob job) {
    if (format == ImageFormat::png) {
        check_decoded(decode_png(bytes, job));
        return;
    }
    if (format == ImageFormat::jpeg) {
        check_decoded(decode_jpeg(bytes, job));
        return;
    }
    if (format == ImageFormat::ico) {
        // The program decodes an icon's PNG itself, never in the decoder process.
        auto ico = check_ico(bytes);
        if (!ico) return;
        if (ico.value().png) {
            check_decoded(decode_png(ico.value().data, job));
            return;
        }
    }
    std::uint64_t promised = 0;
    std::uint64_t received = 0;
    ImageRowSink sink;
    sink.begin = [&](std::uint32_t width, std::uint32_t height, PixelLayout layout) {
        promised = decoded_bytes(width, height, layout);
        // What the program would refuse before it allocates, the reader must refuse too.
        if (add_sizes(promised, job_bytes(job, width, height)) > IMAGE_MEMORY_LIMIT_BYTES) std::abort();
        return true;
    };
    sink.rows = [&](const std::uint8_t* rows, std::size_t count) {
        touch(rows, count);
        received += count;
        return true;
    };
    const auto decoded = decode_with_own_readers(bytes, job, sink);
    if (decoded && received != promised) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const ImageFormat format = sniff_image_format(bytes);
    for (const ImageJob job : {ImageJob::none, ImageJob::bitmap, ImageJob::narrowed}) decode_for(bytes, format, job);
    return 0;
}
