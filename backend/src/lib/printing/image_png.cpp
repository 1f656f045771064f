#include "printing/image_png.h"
#include "printing/image_readers.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "printing/cancel.h"

namespace mirevale::printing {

namespace {

// Everything that outlives a longjmp out of libpng lives here, outside the
// frame that calls setjmp, so no C++ destructor is skipped.
struct PngRead {
    std::span<const std::uint8_t> input;
    std::size_t offset = 0;
    std::string error;
    ImageJob job = ImageJob::none;
    std::uint64_t held_beside = 0;
    DecodedImage image;
};

// Owns libpng's structures, so they are released on every way out, an
// exception from our own allocation included.
class PngReader {
public:
    explicit PngReader(PngRead& read);
    ~PngReader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

PngRead& state_of(png_structp png) { return *static_cast<PngRead*>(png_get_io_ptr(png)); }

void on_error(png_structp png, png_const_charp message) {
    auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
    read->error = message != nullptr ? message : "";
    png_longjmp(png, 1);
}

// Warnings leave a decodable image; nothing goes to the terminal.
void on_warning(png_structp, png_const_charp) {}

PngReader::PngReader(PngRead& read) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, &on_error, &on_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
}

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
    PngRead& read = state_of(png);
    if (count > read.input.size() - read.offset) png_error(png, "The image data ends too early");
    std::memcpy(out, read.input.data() + read.offset, count);
    read.offset += count;
}

// Every ancillary chunk libpng knows except tRNS: listed, they are treated as
// unknown ones and skipped like those.
constexpr png_byte kSkippedChunks[] = "bKGD\0cHRM\0cICP\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
                                      "sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt\0";

// Printing needs the pixels and their transparency only: every other
// ancillary chunk, of any length, is passed over unread (libpng reads it
// through a small buffer to check its CRC), never held or inflated.
void skip_ancillary_chunks(png_structp png) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, int(sizeof kSkippedChunks / 5));
    png_set_chunk_cache_max(png, 16);
    // No length limit: the chunks kept (PLTE, tRNS) are checked by libpng
    // against their own sizes, and the others are never allocated.
    png_set_chunk_malloc_max(png, 0);
    // Size refusals are ours, with our text (checked before any row buffer exists).
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
}

void (*row_observer)(int pass, std::uint32_t row) = nullptr;

struct Output {
    std::uint32_t channels;
    int passes;
};

// 8-bit samples whatever the file stores, alpha only where the file has some.
Output request_eight_bit_output(png_structp png, png_infop info) {
    const int color_type = png_get_color_type(png, info);
    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_trns) png_set_tRNS_to_alpha(png);
    // libpng's scaling rounds exactly like sample16_to_8 (checked for every value in the tests).
    if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
    const bool gray = (color_type & PNG_COLOR_MASK_COLOR) == 0;
    const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0 || has_trns;
    if (gray && alpha) png_set_gray_to_rgb(png);
    const int passes = png_set_interlace_handling(png);
    return {alpha ? 4u : gray ? 1u : 3u, passes};
}

// From the header alone: the decoded rows, libpng's row buffers and the job.
bool fits_the_limit(const PngRead& read, std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    std::uint64_t total = multiply_sizes(multiply_sizes(width, height), channels);
    total = add_sizes(total, png_row_buffer_bytes(width));
    total = add_sizes(total, job_bytes(read.job, width, height));
    total = add_sizes(total, read.held_beside);
    return total <= IMAGE_MEMORY_LIMIT_BYTES;
}

// Sizes the buffer (uninitialised: every byte is written by the decoder),
// now that the header has been checked.
bool prepare_buffer(png_structp png, png_infop info, PngRead& read, std::uint32_t channels) {
    DecodedImage& image = read.image;
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    if (png_get_channels(png, info) != channels || row_bytes != std::size_t(image.width) * channels) {
        read.error = "Unexpected PNG sample layout";
        return false;
    }
    image.layout = channels == 1 ? PixelLayout::gray8 : channels == 3 ? PixelLayout::rgb8 : PixelLayout::rgba8;
    image.data.resize(row_bytes * image.height);
    fill_unwritten(image.data.data(), image.data.size());
    return true;
}

// Returns false with read.error set on any failure. Holds no C++ object of
// its own; our allocation may throw, and the caller's reader is released then.
bool read_png(png_structp png, png_infop info, PngRead& read) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &read, &read_bytes);
    skip_ancillary_chunks(png);
    png_read_info(png, info);
    const auto [channels, passes] = request_eight_bit_output(png, info);
    read.image.width = png_get_image_width(png, info);
    read.image.height = png_get_image_height(png, info);
    if (!fits_the_limit(read, read.image.width, read.image.height, channels)) {
        read.error = too_large_text(read.image.width, read.image.height);
        return false;
    }
    // libpng allocates its row buffers here.
    png_read_update_info(png, info);
    if (!prepare_buffer(png, info, read, channels)) return false;
    // Row by row, pass by pass: no table of row pointers. Interlaced passes
    // fill in the pixels of rows already written. The step's cancel is looked
    // at before every row of every pass: libpng's own row callback skips the
    // rows a pass leaves out and numbers the others so that, checked every
    // so many rows, only the last pass of an interlaced image would see it.
    const std::size_t row_bytes = std::size_t(read.image.width) * channels;
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < read.image.height; ++y) {
            if (print_step_cancelled()) png_error(png, kCancelledText);
            png_read_row(png, read.image.data.data() + row_bytes * y, nullptr);
            if (row_observer != nullptr) row_observer(pass, y);
        }
    }
    return true;
}

}  // namespace

void set_png_row_observer(void (*observer)(int pass, std::uint32_t row)) { row_observer = observer; }

std::uint64_t png_row_buffer_bytes(std::uint32_t width) {
    const std::uint64_t row = multiply_sizes(add_sizes(width, 7), 8);
    return multiply_sizes(add_sizes(row, 64), 2);
}

Result<DecodedImage> decode_png(std::span<const std::uint8_t> bytes, ImageJob job, std::uint64_t held_beside) {
    PngRead read;
    read.input = bytes;
    read.job = job;
    read.held_beside = held_beside;
    bool ok = false;
    try {
        PngReader reader(read);
        if (reader.png() == nullptr || reader.info() == nullptr) return make_error("The PNG decoder could not start");
        ok = read_png(reader.png(), reader.info(), read);
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
    if (!ok) return make_error(read.error.empty() ? std::string("The image could not be decoded") : read.error);
    return std::move(read.image);
}

}  // namespace mirevale::printing
