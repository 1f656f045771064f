#include "printing/image_webp.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace mirevale::printing {

namespace {

struct DeleteDemuxer {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

struct ReleaseIterator {
    void operator()(WebPIterator* iter) const { WebPDemuxReleaseIterator(iter); }
};

constexpr std::size_t kStripBytes = 1 << 20;

}  // namespace

Status decode_webp(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink) {
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSING_HEADER;
    std::unique_ptr<WebPDemuxer, DeleteDemuxer> demux(WebPDemuxPartial(&data, &state));
    if (!demux) {
        return make_error(state == WEBP_DEMUX_PARSE_ERROR ? "The image could not be decoded" : kDataEndsEarlyText);
    }
    // The canvas's size is known only once the headers are all there.
    if (state == WEBP_DEMUX_PARSING_HEADER) return make_error(kDataEndsEarlyText);
    const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    if (width == 0 || height == 0) return make_error("The image has no pixels");

    // The canvas here and libwebp's own picture of the frame (a lossless
    // frame is decoded whole, four bytes a pixel, before it is copied out);
    // the rows and the job in the program.
    const std::uint64_t pixels = multiply_sizes(width, height);
    const std::uint64_t whole = add_sizes(multiply_sizes(pixels, 4 + 4 + 4), job_bytes(job, width, height));
    if (whole > IMAGE_MEMORY_LIMIT_BYTES) return make_error(too_large_text(width, height));

    WebPIterator iterator{};
    if (!WebPDemuxGetFrame(demux.get(), 1, &iterator)) {
        return make_error(state == WEBP_DEMUX_DONE ? "The image holds no frame" : kDataEndsEarlyText);
    }
    std::unique_ptr<WebPIterator, ReleaseIterator> frame(&iterator);
    if (!iterator.complete) return make_error(kDataEndsEarlyText);
    const auto left = std::uint32_t(std::max(iterator.x_offset, 0));
    const auto top = std::uint32_t(std::max(iterator.y_offset, 0));
    const auto frame_width = std::uint32_t(std::max(iterator.width, 0));
    const auto frame_height = std::uint32_t(std::max(iterator.height, 0));
    if (frame_width == 0 || frame_height == 0 || left >= width || top >= height || frame_width > width - left ||
        frame_height > height - top) {
        return make_error("The image could not be decoded");
    }
    const bool opaque = !iterator.has_alpha && left == 0 && top == 0 && frame_width == width && frame_height == height;
    const PixelLayout layout = opaque ? PixelLayout::rgb8 : PixelLayout::rgba8;
    const std::size_t bpp = bytes_per_pixel(layout);
    const std::size_t stride = std::size_t(width) * bpp;

    try {
        PixelBuffer canvas(stride * height);
        fill_unwritten(canvas.data(), canvas.size());
        if (!opaque) {
            // What the frame does not cover: transparent white.
            for (std::size_t i = 0; i < canvas.size(); i += 4) std::memcpy(canvas.data() + i, "\xff\xff\xff\x00", 4);
        }
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) return make_error("The image could not be decoded");
        config.output.colorspace = opaque ? MODE_RGB : MODE_RGBA;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = canvas.data() + std::size_t(top) * stride + std::size_t(left) * bpp;
        config.output.u.RGBA.stride = int(stride);
        config.output.u.RGBA.size = stride * (frame_height - 1) + std::size_t(frame_width) * bpp;
        const VP8StatusCode status = WebPDecode(iterator.fragment.bytes, iterator.fragment.size, &config);
        WebPFreeDecBuffer(&config.output);
        if (status == VP8_STATUS_NOT_ENOUGH_DATA) return make_error(kDataEndsEarlyText);
        if (status == VP8_STATUS_OUT_OF_MEMORY) return make_error("Out of memory");
        if (status != VP8_STATUS_OK) return make_error("The image could not be decoded");

        if (!sink.begin(width, height, layout)) return make_error("The image could not be passed on");
        const std::size_t rows = std::max<std::size_t>(1, kStripBytes / stride);
        for (std::size_t first = 0; first < height; first += rows) {
            const std::size_t count = std::min<std::size_t>(rows, height - first);
            if (!sink.rows(canvas.data() + first * stride, count * stride)) return make_error("The image could not be passed on");
        }
        return ok_status();
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
}

}  // namespace mirevale::printing
