#include "printing/image_pnm.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mirevale::printing {

namespace {

const char* const kHeaderText = "The image header is not valid";
const char* const kPastMaximumText = "The image holds a sample past its maximum";
const char* const kNotNumberText = "The image holds a sample that is not a number";

constexpr std::size_t kStripBytes = 1 << 20;

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 2;

    // Whitespace and comments, which run to the end of their line.
    void skip_space() {
        while (at < bytes.size()) {
            if (is_space(bytes[at])) {
                ++at;
            } else if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
            } else {
                break;
            }
        }
    }

    // A decimal number (at most `limit`); an error text when there is none.
    const char* number(std::uint64_t limit, std::uint32_t& out, const char* not_number, const char* too_big) {
        skip_space();
        if (at >= bytes.size()) return kDataEndsEarlyText;
        if (!is_digit(bytes[at])) return not_number;
        std::uint64_t value = 0;
        while (at < bytes.size() && is_digit(bytes[at])) {
            value = value * 10 + (bytes[at++] - '0');
            if (value > limit) return too_big;
        }
        out = std::uint32_t(value);
        return nullptr;
    }
};

}  // namespace

Status decode_pnm(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] < '1' || bytes[1] > '6') return make_error(kUnknownFormatText);
    const int kind = bytes[1] - '0';
    const bool bitmap = kind == 1 || kind == 4, colour = kind == 3 || kind == 6, text = kind <= 3;
    Reader in{bytes};
    std::uint32_t width = 0, height = 0, maximum = 1;
    if (const char* e = in.number(UINT32_MAX, width, kHeaderText, kHeaderText)) return make_error(e);
    if (const char* e = in.number(UINT32_MAX, height, kHeaderText, kHeaderText)) return make_error(e);
    if (!bitmap) {
        if (const char* e = in.number(65535, maximum, kHeaderText, kHeaderText)) return make_error(e);
        if (maximum == 0) return make_error(kHeaderText);
    }
    if (!text) {
        // Exactly one whitespace byte between the header and the samples.
        if (in.at >= bytes.size()) return make_error(kDataEndsEarlyText);
        if (!is_space(bytes[in.at])) return make_error(kHeaderText);
        ++in.at;
    }
    if (width == 0 || height == 0) return make_error("The image has no pixels");
    // Two bytes a stored sample past 255. Full-range 16-bit colour is kept
    // as it is stored; every other sample is scaled to 8 bits.
    const bool wide = maximum > 255;
    const bool wide_out = colour && maximum == 65535;
    const PixelLayout layout = colour ? (wide_out ? PixelLayout::rgba16 : PixelLayout::rgb8) : PixelLayout::gray8;
    const std::uint64_t image = decoded_bytes(width, height, layout);
    if (add_sizes(image, job_bytes(job, width, height)) > IMAGE_MEMORY_LIMIT_BYTES ||
        add_sizes(image, kStripBytes) > IMAGE_MEMORY_LIMIT_BYTES) {
        return make_error(too_large_text(width, height));
    }
    const std::uint64_t samples = multiply_sizes(multiply_sizes(width, height), colour ? 3 : 1);
    const std::size_t bpp = bytes_per_pixel(layout);
    const std::size_t row_bytes = std::size_t(width) * bpp;

    // Binary rows: the whole raster must be in the file before anything is read.
    const std::size_t sample_bytes = wide ? 2 : 1;
    if (kind == 4 && multiply_sizes((std::uint64_t(width) + 7) / 8, height) > bytes.size() - in.at) {
        return make_error(kDataEndsEarlyText);
    }
    if ((kind == 5 || kind == 6) && multiply_sizes(samples, sample_bytes) > bytes.size() - in.at) {
        return make_error(kDataEndsEarlyText);
    }
    auto send = [&](const std::uint8_t* rows) -> Status {
        if (!sink.begin(width, height, layout)) return make_error("The image could not be passed on");
        const std::size_t per = std::max<std::size_t>(1, kStripBytes / row_bytes);
        for (std::size_t first = 0; first < height; first += per) {
            const std::size_t count = std::min<std::size_t>(per, height - first);
            if (!sink.rows(rows + first * row_bytes, count * row_bytes)) return make_error("The image could not be passed on");
        }
        return ok_status();
    };
    // Full-range 8-bit samples are already our rows.
    if ((kind == 5 || kind == 6) && maximum == 255) return send(bytes.data() + in.at);

    // A sample of another maximum, scaled to 8 bits and rounded: a 16-bit
    // sample becomes (v * 255 + 32767) / 65535, as every other reader's does.
    const std::uint32_t full = wide_out ? 65535 : 255;
    auto scaled = [&](std::uint32_t v) {
        return maximum == full ? v : std::uint32_t((std::uint64_t(v) * full + maximum / 2) / maximum);
    };
    try {
        PixelBuffer out(static_cast<std::size_t>(image));
        fill_unwritten(out.data(), out.size());
        std::uint8_t* o = out.data();
        auto put = [&](std::uint32_t v) {
            if (wide_out) {
                const auto s = std::uint16_t(v);
                std::memcpy(o, &s, 2);
                o += 2;
            } else {
                *o++ = std::uint8_t(v);
            }
        };
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                if (kind == 1) {
                    in.skip_space();
                    if (in.at >= bytes.size()) return make_error(kDataEndsEarlyText);
                    const std::uint8_t c = bytes[in.at++];
                    if (c != '0' && c != '1') return make_error(kNotNumberText);
                    put(c == '1' ? 0 : 255);
                } else if (kind == 4) {
                    const std::uint8_t b = bytes[in.at + std::size_t(y) * ((std::size_t(width) + 7) / 8) + x / 8];
                    put((b >> (7 - x % 8) & 1) != 0 ? 0 : 255);
                } else {
                    for (int c = 0; c < (colour ? 3 : 1); ++c) {
                        std::uint32_t v = 0;
                        if (text) {
                            if (const char* e = in.number(maximum, v, kNotNumberText, kPastMaximumText)) return make_error(e);
                        } else {
                            v = wide ? std::uint32_t(bytes[in.at]) << 8 | bytes[in.at + 1] : bytes[in.at];
                            in.at += sample_bytes;
                            if (v > maximum) return make_error(kPastMaximumText);
                        }
                        put(scaled(v));
                    }
                    if (wide_out) put(65535);
                }
            }
        }
        return send(out.data());
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
}

}  // namespace mirevale::printing
