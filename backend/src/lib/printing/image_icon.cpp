#include "printing/image_icon.h"

#include <algorithm>
#include <new>

#include "printing/image_bitmap.h"
#include "printing/image_png.h"
#include "printing/image_structure.h"

namespace mirevale::printing {

namespace {

constexpr std::size_t kStripBytes = 1 << 20;

Status send_decoded(const DecodedImage& image, const ImageRowSink& sink) {
    if (!sink.begin(image.width, image.height, image.layout)) return make_error("The image could not be passed on");
    const std::size_t row_bytes = std::size_t(image.width) * bytes_per_pixel(image.layout);
    const std::size_t rows = std::max<std::size_t>(1, kStripBytes / std::max<std::size_t>(row_bytes, 1));
    for (std::size_t first = 0; first < image.height; first += rows) {
        const std::size_t count = std::min<std::size_t>(rows, image.height - first);
        if (!sink.rows(image.data.data() + first * row_bytes, count * row_bytes)) {
            return make_error("The image could not be passed on");
        }
    }
    return ok_status();
}

}  // namespace

Status decode_ico(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink) {
    auto first = check_ico(bytes);
    if (!first) return make_error(first.error());
    if (first.value().png) {
        auto png = decode_png(first.value().data, job);
        if (!png) return make_error(png.error());
        return send_decoded(png.value(), sink);
    }
    // The bitmap runs from its offset to the end of the file: the entry's
    // size field is not needed to find its rows, which are counted from its header.
    const std::size_t offset = std::size_t(bytes[18]) | std::size_t(bytes[19]) << 8 | std::size_t(bytes[20]) << 16 |
                               std::size_t(bytes[21]) << 24;
    return decode_icon_bitmap(bytes.subspan(offset), job, sink);
}

}  // namespace mirevale::printing
