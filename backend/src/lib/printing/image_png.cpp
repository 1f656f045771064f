#include "printing/image_png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace mirevale::printing {

namespace {

// Everything that outlives a longjmp out of libpng lives here, outside the
// frame that calls setjmp, so no C++ destructor is skipped.
struct PngRead {
    std::span<const std::uint8_t> input;
    std::size_t offset = 0;
    std::string error;
    DecodedImage image;
    std::vector<png_bytep> rows;
};

PngRead& state_of(png_structp png) { return *static_cast<PngRead*>(png_get_io_ptr(png)); }

void on_error(png_structp png, png_const_charp message) {
    auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
    read->error = message != nullptr ? message : "";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t count) {
    PngRead& read = state_of(png);
    if (count > read.input.size() - read.offset) png_error(png, "The image data ends too early");
    std::memcpy(out, read.input.data() + read.offset, count);
    read.offset += count;
}

// 8-bit samples whatever the file stores, alpha only where the file has some.
void request_eight_bit_output(png_structp png, png_infop info) {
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
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
}

// Refuses by the header, then sizes the buffer (uninitialised: every byte is
// written by the decoder) and points one row pointer at each row.
bool prepare_buffer(png_structp png, png_infop info, PngRead& read) {
    DecodedImage& image = read.image;
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    const std::uint32_t channels = png_get_channels(png, info);
    image.layout = channels == 1 ? PixelLayout::gray8 : channels == 3 ? PixelLayout::rgb8 : PixelLayout::rgba8;
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    if (channels == 2 || row_bytes != std::size_t(image.width) * channels) {
        read.error = "Unexpected PNG sample layout";
        return false;
    }
    if (decoded_bytes(image.width, image.height, image.layout) > IMAGE_MEMORY_LIMIT_BYTES) {
        read.error = too_large_text(image.width, image.height);
        return false;
    }
    image.data.resize(row_bytes * image.height);
    read.rows.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) read.rows[y] = image.data.data() + row_bytes * y;
    return true;
}

// Returns false with read.error set on any failure. Holds no C++ object of its own.
bool read_png(png_structp png, png_infop info, PngRead& read) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &read, &read_bytes);
    // Size refusals are ours (with our text); libpng's own caps stay out of the way.
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    png_read_info(png, info);
    request_eight_bit_output(png, info);
    if (!prepare_buffer(png, info, read)) return false;
    png_read_image(png, read.rows.data());
    return true;
}

}  // namespace

Result<DecodedImage> decode_png(std::span<const std::uint8_t> bytes) {
    PngRead read;
    read.input = bytes;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, &on_error, &on_warning);
    if (png == nullptr) return make_error("The PNG decoder could not start");
    png_infop info = png_create_info_struct(png);
    const bool ok = info != nullptr && read_png(png, info, read);
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    if (!ok) return make_error(read.error.empty() ? std::string("The image could not be decoded") : read.error);
    return std::move(read.image);
}

}  // namespace mirevale::printing
