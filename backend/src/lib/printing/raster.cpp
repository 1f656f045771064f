/*
 * Encodes pictures into the bytes of ESC/POS raster jobs without touching a printer.
 * build_bitmap_job frames one raster command per dot row and is shared by the bitmap and
 * decoded-image converters, which differ only in how they pack a row's bits. NarrowedImage maps
 * each output row and column back to a source pixel, so the streaming encoder can narrow and
 * threshold one packed row at a time and append bands of up to RASTER_BAND_ROWS rows. Between
 * bands the streaming encoder pauses through one process-wide atomic hook.
 */
#include "printing/raster.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "printing/escpos.h"
#include "config/output.h"

namespace mirevale::printing {

namespace {

// Atomic so set_pause_hook on one thread and pause_for on another never race; the default sleeps.
std::atomic<PauseHook> g_pause_hook{&default_pause};

template <typename Bytes>
void append(std::vector<std::uint8_t>& out, const Bytes& bytes) {
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

void append_line_feeds(std::vector<std::uint8_t>& out) { out.insert(out.end(), 3, 0x0A); }

}  // namespace

void default_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void set_pause_hook(PauseHook hook) { g_pause_hook.store(hook); }

void pause_for(std::chrono::milliseconds duration) {
    // A null hook skips the pause entirely.
    if (PauseHook hook = g_pause_hook.load()) hook(duration);
}

void append_raster_header(std::vector<std::uint8_t>& out, std::size_t bytes_per_row, std::size_t rows) {
    append(out, escpos::GS_RASTER_HEADER);
    // xL and xH are little-endian, so 300 bytes per row gives 0x2C then 0x01.
    out.push_back(std::uint8_t(bytes_per_row % 256));
    out.push_back(std::uint8_t((bytes_per_row / 256) % 256));
    // Only the low row byte is written and yH is always 0, so rows must stay below 256; the
    // callers pass 1 or at most 24.
    out.push_back(std::uint8_t(rows % 256));
    out.push_back(0x00);
}

namespace {

// The framing of the thermal path's job around `height` one-row commands of
// `bytes_per_row` bytes each; pack(y, data) writes row y's data bytes.
template <typename PackRow>
Result<std::vector<std::uint8_t>> build_bitmap_job(std::size_t width, std::size_t height, PackRow&& pack) {
    std::vector<std::uint8_t> out;
    // An empty picture yields only ESC @, returned before any progress line is printed.
    if (width == 0 || height == 0) {
        append(out, escpos::ESC_INIT);
        return out;
    }
    // Checked before the first log line, so a refused bitmap prints and logs nothing.
    if (width > MAX_BITMAP_WIDTH_DOTS) {
        // The width bytes would wrap and the printer would read garbage rows.
        return make_error("Image is " + std::to_string(width) + " dots wide; a raster row holds at most " +
                          std::to_string(MAX_BITMAP_WIDTH_DOTS) + " dots");
    }
    print_and_log("Converting bitmap: " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
    // Rounds up: 384 dots give 48 bytes, 385 give 49 with one dot in the last byte's high bit.
    const std::size_t bytes_per_row = (width + 7) / 8;
    print_and_log("Bytes per line: " + std::to_string(bytes_per_row));

    // Estimated size: each row costs its 8-byte header plus its data, with 20 bytes left over for
    // the framing.
    out.reserve(20 + height * (8 + bytes_per_row));
    append(out, escpos::ESC_INIT);
    append(out, escpos::ESC_ALIGN_LEFT);
    append(out, ESC_LEFT_MARGIN_ZERO);
    append(out, ESC_RIGHT_MARGIN_ZERO);
    append_line_feeds(out);
    for (std::size_t y = 0; y < height; ++y) {
        append_raster_header(out, bytes_per_row, 1);
        const std::size_t start = out.size();
        // resize zero-fills the row, which the packers rely on: convert_bitmap_to_esc_pos only ORs
        // in the set dots.
        out.resize(start + bytes_per_row);
        pack(y, out.data() + start);
    }
    append_line_feeds(out);
    append(out, escpos::GS_CUT_FULL);
    print_and_log("Generated " + std::to_string(out.size()) + " bytes of ESC/POS commands");
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> convert_bitmap_to_esc_pos(const DotBitmap& bitmap) {
    // The first row fixes the width; a shorter row leaves its missing dots blank and a longer row
    // is cut off, through the min below.
    const std::size_t width = bitmap.empty() ? 0 : bitmap.front().size();
    return build_bitmap_job(width, bitmap.size(), [&](std::size_t y, std::uint8_t* data) {
        const auto& row = bitmap[y];
        const std::size_t dots = std::min(row.size(), width);
        for (std::size_t x = 0; x < dots; ++x) {
            // Most significant bit first: dot 10 sets bit 0x20 of byte 1.
            if (row[x]) data[x / 8] |= std::uint8_t(0x80u >> (x % 8));
        }
    });
}

Result<std::vector<std::uint8_t>> convert_image_to_esc_pos(const DecodedImage& image) {
    return build_bitmap_job(image.width, image.height, [&](std::size_t y, std::uint8_t* data) {
        pack_monochrome_row(image, std::uint32_t(y), data);
    });
}

// For example, 600 becomes 512 and 300 becomes 296; a width below 8 becomes 0.
std::uint32_t narrowed_width(std::uint32_t width) { return std::min(width, MAX_RASTER_WIDTH_DOTS) & ~std::uint32_t{7}; }

NarrowedImage::NarrowedImage(const DecodedImage& image) : image_(image) {
    const std::uint32_t target = narrowed_width(image.width);
    width_ = image.width;
    height_ = image.height;
    // A width that already fits keeps its height and an empty column map, so pack_row reads rows
    // unscaled.
    if (target == image.width) return;
    width_ = target;
    // Height scales by the same ratio, rounded down, with a 64-bit product: 1000x800 becomes
    // 512x409.
    height_ = std::uint32_t(std::uint64_t(image.height) * target / image.width);
    if (width_ == 0 || height_ == 0) return;
    columns_.resize(width_);
    // Each output column's source column is worked out once here, not once per row.
    for (std::uint32_t i = 0; i < width_; ++i) columns_[i] = nearest_source_index(i, image.width, width_);
}

void NarrowedImage::pack_row(std::uint32_t j, std::uint8_t* out) const {
    if (columns_.empty()) {
        // Unnarrowed: output row j is source row j, passed with no column map.
        pack_luma_row(image_, j, nullptr, width_, out);
        return;
    }
    // The source row is chosen per call by the same nearest-neighbour rule as the columns.
    pack_luma_row(image_, nearest_source_index(j, image_.height, height_), columns_.data(), width_, out);
}

void write_escpos_raster_streaming(const DecodedImage& image, std::vector<std::uint8_t>& out) {
    // NarrowedImage holds a reference to image, so it must not outlive this call.
    const NarrowedImage narrowed(image);
    const std::size_t bytes_per_row = narrowed.bytes_per_row();
    const std::uint32_t height = narrowed.height();
    // Rounds up: 50 rows make 3 bands of 24, 24 and 2 rows.
    const std::size_t bands = (std::size_t(height) + RASTER_BAND_ROWS - 1) / RASTER_BAND_ROWS;
    // Each band adds an 8-byte header; the rest covers the framing and the row data.
    out.reserve(out.size() + 8 + 8 * bands + std::size_t(height) * bytes_per_row);
    append(out, escpos::ESC_INIT);
    for (std::uint32_t top = 0; top < height; top += RASTER_BAND_ROWS) {
        // The last band takes whatever rows remain.
        const std::uint32_t rows = std::min(RASTER_BAND_ROWS, height - top);
        append_raster_header(out, bytes_per_row, rows);
        const std::size_t start = out.size();
        out.resize(start + std::size_t(rows) * bytes_per_row);
        for (std::uint32_t y = 0; y < rows; ++y) narrowed.pack_row(top + y, out.data() + start + y * bytes_per_row);
        // Pauses after every band, the last one included.
        pause_for(BAND_PAUSE_MS);
    }
    append(out, escpos::ESC_FEED_THREE_LINES);
    append(out, escpos::GS_CUT_FULL);
}

}  // namespace mirevale::printing
