#include "printing/raster.h"

#include <atomic>
#include <string>
#include <thread>

#include "printing/escpos.h"
#include "printing/output.h"

namespace mirevale::printing {

namespace {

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
    if (PauseHook hook = g_pause_hook.load()) hook(duration);
}

void append_raster_header(std::vector<std::uint8_t>& out, std::size_t bytes_per_row, std::size_t rows) {
    append(out, escpos::GS_RASTER_HEADER);
    out.push_back(std::uint8_t(bytes_per_row % 256));
    out.push_back(std::uint8_t((bytes_per_row / 256) % 256));
    out.push_back(std::uint8_t(rows % 256));
    out.push_back(0x00);
}

Result<std::vector<std::uint8_t>> convert_bitmap_to_esc_pos(const DotBitmap& bitmap) {
    std::vector<std::uint8_t> out;
    append(out, escpos::ESC_INIT);
    if (bitmap.empty() || bitmap.front().empty()) return out;

    const std::size_t width = bitmap.front().size();
    const std::size_t height = bitmap.size();
    if (width > MAX_BITMAP_WIDTH_DOTS) {
        // The width bytes would wrap and the printer would read garbage rows.
        return make_error("Image is " + std::to_string(width) + " dots wide; a raster row holds at most " +
                          std::to_string(MAX_BITMAP_WIDTH_DOTS) + " dots");
    }
    print_and_log("Converting bitmap: " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
    const std::size_t bytes_per_row = (width + 7) / 8;
    print_and_log("Bytes per line: " + std::to_string(bytes_per_row));

    append(out, escpos::ESC_ALIGN_LEFT);
    append(out, ESC_LEFT_MARGIN_ZERO);
    append(out, ESC_RIGHT_MARGIN_ZERO);
    append_line_feeds(out);

    for (const auto& row : bitmap) {
        append_raster_header(out, bytes_per_row, 1);
        const std::size_t start = out.size();
        out.resize(start + bytes_per_row, 0);
        std::uint8_t* data = out.data() + start;
        const std::size_t dots = std::min(row.size(), width);
        for (std::size_t x = 0; x < dots; ++x) {
            if (row[x]) data[x / 8] |= std::uint8_t(0x80u >> (x % 8));
        }
    }

    append_line_feeds(out);
    append(out, escpos::GS_CUT_FULL);
    print_and_log("Generated " + std::to_string(out.size()) + " bytes of ESC/POS commands");
    return out;
}

std::uint32_t narrowed_width(std::uint32_t width) { return std::min(width, MAX_RASTER_WIDTH_DOTS) & ~std::uint32_t{7}; }

BwImage narrow_to_bw(const DecodedImage& image) {
    const std::uint32_t target = narrowed_width(image.width);
    if (target == image.width) return to_bw_luma(image);
    BwImage out;
    out.width = target;
    out.height = std::uint32_t(std::uint64_t(image.height) * target / image.width);
    if (out.width == 0 || out.height == 0) return out;
    out.samples.resize(std::size_t(out.width) * out.height);
    std::vector<std::uint32_t> columns(out.width);
    for (std::uint32_t i = 0; i < out.width; ++i) columns[i] = nearest_source_index(i, image.width, out.width);
    for (std::uint32_t j = 0; j < out.height; ++j) {
        const std::uint32_t sy = nearest_source_index(j, image.height, out.height);
        bw_luma_row(image, sy, columns.data(), out.width, out.samples.data() + std::size_t(j) * out.width);
    }
    return out;
}

void write_escpos_raster_streaming(const DecodedImage& image, std::vector<std::uint8_t>& out) {
    const BwImage bw = narrow_to_bw(image);
    const std::size_t bytes_per_row = (std::size_t(bw.width) + 7) / 8;
    append(out, escpos::ESC_INIT);
    std::vector<std::uint8_t> band;
    for (std::uint32_t top = 0; top < bw.height; top += RASTER_BAND_ROWS) {
        const std::uint32_t rows = std::min(RASTER_BAND_ROWS, bw.height - top);
        band.assign(std::size_t(rows) * bytes_per_row, 0);
        for (std::uint32_t y = 0; y < rows; ++y) {
            const std::uint8_t* samples = bw.samples.data() + std::size_t(top + y) * bw.width;
            std::uint8_t* data = band.data() + std::size_t(y) * bytes_per_row;
            for (std::uint32_t x = 0; x < bw.width; ++x) {
                if (samples[x] == 0) data[x / 8] |= std::uint8_t(0x80u >> (x % 8));
            }
        }
        append_raster_header(out, bytes_per_row, rows);
        append(out, band);
        pause_for(BAND_PAUSE_MS);
    }
    append(out, escpos::ESC_FEED_THREE_LINES);
    append(out, escpos::GS_CUT_FULL);
}

}  // namespace mirevale::printing
