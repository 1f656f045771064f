#include "printing/image_gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace mirevale::printing {

const char* const kGifDataPastFrameText = "The image data goes on past its last pixel";
const char* const kGifNothingOnScreenText = "The image has no pixels on its screen";

namespace {

// giflib reads through this: what it asked for and did not get is what tells
// a file that ends early from one giflib found damaged (giflib reports both
// with the same few codes).
struct Input {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool ran_out = false;
};

int read_input(GifFileType* gif, GifByteType* out, int wanted) {
    auto* in = static_cast<Input*>(gif->UserData);
    const std::size_t want = std::size_t(std::max(wanted, 0));
    const std::size_t n = std::min(want, in->bytes.size() - in->at);
    if (n > 0) std::memcpy(out, in->bytes.data() + in->at, n);
    in->at += n;
    if (n < want) in->ran_out = true;
    return int(n);
}

struct CloseGif {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

Status failure(const Input& in, int error) {
    if (in.ran_out || error == D_GIF_ERR_EOF_TOO_SOON) return make_error(kDataEndsEarlyText);
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return make_error("Out of memory");
    if (error == D_GIF_ERR_IMAGE_DEFECT) return make_error("The image data is damaged");
    const char* why = GifErrorString(error);
    return make_error(std::string("The image could not be decoded: ") + (why != nullptr ? why : "unknown error"));
}

// What no frame draws: transparent, and white for the path that drops alpha.
constexpr std::array<std::uint8_t, 4> kNothing{255, 255, 255, 0};

// Rows converted and handed on at a time: about this many bytes.
constexpr std::size_t kStripBytes = 1 << 20;

// Whether the frame's LZW codes go on drawing past its last pixel, counted
// code by code from the data at `at` (the minimum code size, then the
// sub-blocks): the length of every table entry is followed, so a clear code
// after every code, or a table left full, counts as it decodes. After the
// last pixel only clear codes and the end code may come, and after the end
// code at most a sub-block of slack. A stream that is damaged or ends early
// is left to giflib, which says which.
bool codes_past_last_pixel(std::span<const std::uint8_t> bytes, std::size_t at, std::uint64_t pixels) {
    const int min_code_size = bytes[at++];
    const std::uint32_t clear = 1u << min_code_size, end = clear + 1;
    std::array<std::uint32_t, 4096> length{};
    for (std::uint32_t i = 0; i < clear; ++i) length[i] = 1;
    std::uint32_t next = clear + 2, size = std::uint32_t(min_code_size) + 1, previous = 4096;
    std::uint64_t drawn = 0;
    std::uint32_t bits = 0, held = 0;
    std::size_t block_end = at;  // the sub-blocks' bytes, read one at a time
    auto next_byte = [&](std::uint8_t& out) {
        while (at == block_end) {
            if (at >= bytes.size() || bytes[at] == 0) return false;
            block_end = at + 1 + bytes[at];
            ++at;
        }
        if (at >= bytes.size()) return false;
        out = bytes[at++];
        return true;
    };
    for (;;) {
        while (held < size) {
            std::uint8_t byte = 0;
            if (!next_byte(byte)) return false;
            bits |= std::uint32_t(byte) << held;
            held += 8;
        }
        const std::uint32_t code = bits & ((1u << size) - 1);
        bits >>= size;
        held -= size;
        if (code == clear) {
            next = clear + 2, size = std::uint32_t(min_code_size) + 1, previous = 4096;
            continue;
        }
        if (code == end) {
            // What follows the end code, up to the data's terminator.
            std::size_t rest = 0;
            for (std::uint8_t ignored = 0; next_byte(ignored) && rest <= 256 + 255;) ++rest;
            return drawn >= pixels && rest > 256 + 255;
        }
        std::uint32_t drawn_now;
        if (previous == 4096) {
            if (code >= clear) return false;
            drawn_now = 1;
        } else {
            if (code > next || (code == next && next == 4096)) return false;
            drawn_now = code < next ? length[code] : length[previous] + 1;
            if (next < 4096) {
                length[next++] = length[previous] + 1;
                if (next == (1u << size) && size < 12) ++size;
            }
        }
        if (drawn >= pixels) return true;
        drawn += drawn_now;
        previous = code;
    }
}

// The frame's rows in the order the file stores them.
std::vector<std::uint32_t> row_order(std::uint32_t height, bool interlaced) {
    std::vector<std::uint32_t> order;
    order.reserve(height);
    if (!interlaced) {
        for (std::uint32_t y = 0; y < height; ++y) order.push_back(y);
        return order;
    }
    static constexpr std::uint32_t start[] = {0, 4, 2, 1};
    static constexpr std::uint32_t step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (std::uint32_t y = start[pass]; y < height; y += step[pass]) order.push_back(y);
    }
    return order;
}

}  // namespace

Status decode_gif(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink) {
    Input in{bytes};
    int error = 0;
    std::unique_ptr<GifFileType, CloseGif> gif(DGifOpen(&in, &read_input, &error));
    if (!gif) return failure(in, error);
    const std::uint32_t screen_width = std::uint32_t(std::max(gif->SWidth, 0));
    const std::uint32_t screen_height = std::uint32_t(std::max(gif->SHeight, 0));
    if (screen_width == 0 || screen_height == 0) return make_error(kGifNothingOnScreenText);

    // Before anything is allocated: the frame's indices here (at most one a
    // screen pixel), the rows in the program (four bytes a pixel at most) and
    // the job it builds from them.
    const std::uint64_t pixels = multiply_sizes(screen_width, screen_height);
    const std::uint64_t whole = add_sizes(add_sizes(pixels, multiply_sizes(pixels, 4)), job_bytes(job, screen_width, screen_height));
    if (whole > IMAGE_MEMORY_LIMIT_BYTES) return make_error(too_large_text(screen_width, screen_height));

    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return failure(in, gif->Error);
        if (type == TERMINATE_RECORD_TYPE) return make_error(kGifNothingOnScreenText);
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return failure(in, gif->Error);
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
                GraphicsControlBlock control{};
                if (DGifExtensionToGCB(4, block + 1, &control) == GIF_OK) transparent = control.TransparentColor;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return failure(in, gif->Error);
            }
            continue;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) break;
    }

    // The frame's descriptor starts where giflib stands now; its LZW data
    // after the descriptor and local colour table, with its minimum code
    // size, read here first: giflib's own check on it says no more than that
    // a read failed.
    const std::size_t descriptor = in.at;
    std::size_t data_at = descriptor + 9;
    if (descriptor + 8 < bytes.size() && (bytes[descriptor + 8] & 0x80) != 0) data_at += 3 * (std::size_t(2) << (bytes[descriptor + 8] & 0x07));
    if (data_at >= bytes.size()) return make_error(kDataEndsEarlyText);
    // 1 (two colours in 2-bit codes) to 8: the sizes whose codes name palette indices.
    const int min_code_size = bytes[data_at];
    if (min_code_size < 1 || min_code_size > 8) return make_error("The image data uses a code size GIF does not allow");
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failure(in, gif->Error);

    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* palette = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (palette == nullptr) return make_error("The image has no colour table");
    const std::uint32_t left = std::uint32_t(std::max(frame.Left, 0));
    const std::uint32_t top = std::uint32_t(std::max(frame.Top, 0));
    const std::uint32_t width = std::uint32_t(std::max(frame.Width, 0));
    const std::uint32_t height = std::uint32_t(std::max(frame.Height, 0));
    if (width == 0 || height == 0 || left >= screen_width || top >= screen_height) return make_error(kGifNothingOnScreenText);
    const std::uint32_t visible_width = std::min(width, screen_width - left);
    const std::uint32_t visible_height = std::min(height, screen_height - top);

    // Rows below the screen are not decoded unless interlacing puts visible
    // rows after them; the LZW work is bounded like the memory.
    const std::uint32_t decoded_rows = frame.Interlace ? height : visible_height;
    if (multiply_sizes(width, decoded_rows) > IMAGE_MEMORY_LIMIT_BYTES) return make_error(too_large_text(width, height));

    if (codes_past_last_pixel(bytes, data_at, multiply_sizes(width, height))) return make_error(kGifDataPastFrameText);

    try {
        PixelBuffer indices(std::size_t(visible_width) * visible_height);
        fill_unwritten(indices.data(), indices.size());
        std::vector<GifPixelType> row(width);
        const std::vector<std::uint32_t> order = row_order(height, frame.Interlace);
        std::uint32_t written = 0;
        for (std::uint32_t y : order) {
            if (written == decoded_rows) break;
            if (DGifGetLine(gif.get(), row.data(), int(width)) == GIF_ERROR) return failure(in, gif->Error);
            ++written;
            if (y < visible_height) std::memcpy(indices.data() + std::size_t(y) * visible_width, row.data(), visible_width);
        }

        // Every index a colour, or transparent white where the palette has
        // no colour for it or the frame marks it transparent.
        std::array<std::array<std::uint8_t, 4>, 256> colour{};
        const int colours = std::clamp(palette->ColorCount, 0, 256);
        for (int i = 0; i < 256; ++i) {
            if (i < colours && i != transparent) {
                const GifColorType& c = palette->Colors[i];
                colour[std::size_t(i)] = {c.Red, c.Green, c.Blue, 255};
            } else {
                colour[std::size_t(i)] = kNothing;
            }
        }
        bool opaque = left == 0 && top == 0 && visible_width == screen_width && visible_height == screen_height;
        for (std::size_t i = 0; opaque && i < indices.size(); ++i) opaque = colour[indices[i]][3] == 255;

        const PixelLayout layout = opaque ? PixelLayout::rgb8 : PixelLayout::rgba8;
        const std::size_t bpp = bytes_per_pixel(layout);
        if (!sink.begin(screen_width, screen_height, layout)) return make_error("The image could not be passed on");
        const std::size_t row_bytes = std::size_t(screen_width) * bpp;
        const std::size_t rows_per_strip = std::max<std::size_t>(1, kStripBytes / row_bytes);
        PixelBuffer strip;
        for (std::uint32_t first = 0; first < screen_height; first += std::uint32_t(rows_per_strip)) {
            const std::uint32_t count = std::uint32_t(std::min<std::size_t>(rows_per_strip, screen_height - first));
            strip.resize(row_bytes * count);
            fill_unwritten(strip.data(), strip.size());
            for (std::uint32_t r = 0; r < count; ++r) {
                std::uint8_t* out = strip.data() + row_bytes * r;
                const std::uint32_t y = first + r;
                const bool in_frame = y >= top && y - top < visible_height;
                const std::uint32_t from = in_frame ? left : screen_width;
                const std::uint32_t to = in_frame ? left + visible_width : screen_width;
                for (std::uint32_t x = 0; x < from; ++x, out += bpp) std::memcpy(out, kNothing.data(), bpp);
                const std::uint8_t* index = in_frame ? indices.data() + std::size_t(y - top) * visible_width : nullptr;
                for (std::uint32_t x = from; x < to; ++x, out += bpp) std::memcpy(out, colour[*index++].data(), bpp);
                for (std::uint32_t x = to; x < screen_width; ++x, out += bpp) std::memcpy(out, kNothing.data(), bpp);
            }
            if (!sink.rows(strip.data(), strip.size())) return make_error("The image could not be passed on");
        }
        return ok_status();
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
}

}  // namespace mirevale::printing
