#include "printing/image_readers.h"

#include <cstdlib>
#include <cstring>

#include "printing/image_bitmap.h"
#include "printing/image_gif.h"
#include "printing/image_icon.h"
#include "printing/image_pnm.h"
#include "printing/image_tiff.h"
#include "printing/image_webp.h"

namespace mirevale::printing {

void fill_unwritten([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t size) {
#ifdef MIREVALE_IMAGE_FILL_FROM_ENVIRONMENT
    static const int fill = [] {
        const char* set = std::getenv("MIREVALE_IMAGE_FILL");
        return set != nullptr && *set != 0 ? int(std::strtoul(set, nullptr, 10) & 0xFF) : -1;
    }();
    if (fill >= 0 && size > 0) std::memset(data, fill, size);
#endif
}

const char* decoder_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::gif: return "gif";
        case ImageFormat::webp: return "webp";
        case ImageFormat::tiff: return "tiff";
        case ImageFormat::bmp: return "bmp";
        case ImageFormat::ico: return "ico";
        case ImageFormat::pnm: return "ppm";
        default: return nullptr;
    }
}

Status decode_with_own_readers(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink) {
    switch (sniff_image_format(bytes)) {
        case ImageFormat::gif: return decode_gif(bytes, job, sink);
        case ImageFormat::webp: return decode_webp(bytes, job, sink);
        case ImageFormat::tiff: return decode_tiff(bytes, job, sink);
        case ImageFormat::bmp: return decode_bmp(bytes, job, sink);
        case ImageFormat::ico: return decode_ico(bytes, job, sink);
        // P7 (PAM) has no reader here.
        case ImageFormat::pnm: return bytes[1] == '7' ? make_error(kUnknownFormatText) : decode_pnm(bytes, job, sink);
        default: return make_error(kUnknownFormatText);
    }
}

}  // namespace mirevale::printing
