// Windows body of the decoder process. Not built yet: the bound there would be
// a Job Object (JOB_OBJECT_LIMIT_PROCESS_MEMORY and a CPU-time limit) around
// the same decoder program. Until then the formats Qt decodes are decoded in
// the program itself, with the structure and header checks of image_qt.h but
// without the operating system's bound.
#include "printing/image_decoder_process.h"

#include <cstring>
#include <new>
#include <utility>

#include "printing/image_qt.h"

namespace mirevale::printing {

Result<DecodedImage> decode_in_decoder_process(std::span<const std::uint8_t> bytes, ImageJob job) {
    DecodedImage image;
    std::size_t filled = 0;
    std::string refusal;
    QtImageSink sink;
    sink.begin = [&](std::uint32_t width, std::uint32_t height, PixelLayout layout) {
        if (add_sizes(decoded_bytes(width, height, layout), job_bytes(job, width, height)) > IMAGE_MEMORY_LIMIT_BYTES) {
            refusal = too_large_text(width, height);
            return false;
        }
        image.width = width;
        image.height = height;
        image.layout = layout;
        image.data.resize(decoded_bytes(width, height, layout));
        return true;
    };
    sink.rows = [&](const std::uint8_t* rows, std::size_t size) {
        if (size > image.data.size() - filled) return false;
        std::memcpy(image.data.data() + filled, rows, size);
        filled += size;
        return true;
    };
    try {
        const Status decoded = decode_with_qt(bytes, job, sink);
        if (!refusal.empty()) return make_error(refusal);
        if (!decoded) return make_error(decoded.error());
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
    if (filled != image.data.size()) return make_error("The image could not be decoded");
    return image;
}

std::string image_decoder_program() { return kImageDecoderName; }

bool limit_this_process(std::uint64_t, unsigned) { return true; }

}  // namespace mirevale::printing
