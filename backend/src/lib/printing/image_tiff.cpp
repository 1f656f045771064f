#include "printing/image_tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace mirevale::printing {

namespace {

const char* const kEncodingText = "The image uses an encoding this program does not read";

// The file as libtiff's client I/O sees it: read-only, never mapped, so that
// libtiff copies each strip into a buffer of its own and never writes into ours.
struct Memory {
    std::span<const std::uint8_t> bytes;
    std::uint64_t at = 0;
    // Set by libtiff's error handler: whatever it reports refuses the file,
    // even where the call that reported it returns a full count.
    bool failed = false;
    // Set by its warning handler for a warning that means data is missing:
    // libjpeg's filler past the end of a JPEG strip, or a strip byte count
    // libtiff replaced with one of its own.
    bool missing = false;
};

tmsize_t read_proc(thandle_t handle, void* buffer, tmsize_t size) {
    auto* m = static_cast<Memory*>(handle);
    if (size <= 0 || m->at >= m->bytes.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(size), m->bytes.size() - m->at);
    std::memcpy(buffer, m->bytes.data() + m->at, std::size_t(n));
    m->at += n;
    return tmsize_t(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* m = static_cast<Memory*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->at;
    if (whence == SEEK_END) base = m->bytes.size();
    const std::uint64_t to = add_sizes(base, offset);
    // Past the end is allowed (a read there gives nothing), but not past what toff_t holds.
    if (to == UINT64_MAX) return toff_t(-1);
    m->at = to;
    return m->at;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<Memory*>(handle)->bytes.size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char*, va_list) {
    static_cast<Memory*>(user)->failed = true;
    return 1;  // handled: nothing goes to standard error
}
// The warnings that mean the file does not hold what is decoded: libjpeg's
// "Premature end of JPEG file" (and "premature end of data segment"), and
// libtiff's "Bogus"/"Wrong" byte counts it ignores and calculates itself.
// Every other warning stays quiet.
int on_warning(TIFF*, void* user, const char*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string lower(text);
    for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.find("premature end") != std::string::npos || lower.find("calculating from imagelength") != std::string::npos ||
        lower.find("bytecounts") != std::string::npos) {
        static_cast<Memory*>(user)->missing = true;
    }
    return 1;
}

struct CloseTiff {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct FreeOptions {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

std::uint64_t read_number(std::span<const std::uint8_t> b, std::uint64_t at, int size, bool big) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
        const std::uint64_t byte = b[std::size_t(at) + std::size_t(i)];
        v |= big ? byte << (8 * (size - 1 - i)) : byte << (8 * i);
    }
    return v;
}

// Whether the first directory's entries are all in the file: a file cut
// before them ends early (libtiff would only say it cannot read them).
bool directory_present(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 8) return false;
    const bool big = bytes[0] == 'M';
    // BigTIFF (43) has 8-byte offsets and counts and 20-byte entries.
    const bool wide = read_number(bytes, 2, 2, big) == 43;
    const int offset_size = wide ? 8 : 4, count_size = wide ? 8 : 2;
    const std::uint64_t entry_size = wide ? 20 : 12;
    if (wide && bytes.size() < 16) return false;
    const std::uint64_t at = read_number(bytes, wide ? 8 : 4, offset_size, big);
    if (add_sizes(at, std::uint64_t(count_size)) > bytes.size()) return false;
    const std::uint64_t count = read_number(bytes, at, count_size, big);
    return add_sizes(at + std::uint64_t(count_size), multiply_sizes(count, entry_size)) <= bytes.size();
}

// How the file's samples become our pixels.
struct Shape {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0, samples = 0, photometric = 0;
    bool alpha = false, associated = false;
    // CMYK, YCbCr (subsampled or not), JPEG-compressed and separate planes:
    // read through libtiff's RGBA interface, 8 bits a channel.
    bool through_rgba = false;
    PixelLayout layout = PixelLayout::rgb8;
    std::vector<std::array<std::uint8_t, 3>> palette;
};

Result<Shape> shape_of(TIFF* tif) {
    Shape s;
    std::uint16_t planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s.height) ||
        s.width == 0 || s.height == 0) {
        return make_error("The image has no pixels");
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &s.photometric)) return make_error(kEncodingText);
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0 && extra != nullptr) {
        s.alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
        s.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (format == SAMPLEFORMAT_IEEEFP) return make_error("The image holds floating-point samples, which this program does not read");
    if (format != SAMPLEFORMAT_UINT || s.samples == 0) return make_error(kEncodingText);
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const bool separate = planar != PLANARCONFIG_CONTIG && s.samples > 1;
    const bool jpeg = compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
    if (separate || jpeg || s.photometric == PHOTOMETRIC_SEPARATED || s.photometric == PHOTOMETRIC_YCBCR) {
        char why[1024] = {};
        if (!TIFFRGBAImageOK(tif, why)) return make_error(kEncodingText);
        const std::uint16_t colour = s.photometric == PHOTOMETRIC_SEPARATED                                          ? 4
                                     : s.photometric == PHOTOMETRIC_MINISWHITE || s.photometric == PHOTOMETRIC_MINISBLACK ? 1
                                                                                                                        : 3;
        if (s.alpha && s.samples < colour + 1) s.alpha = false;
        s.through_rgba = true;
        s.layout = s.alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
        return s;
    }
    const bool gray = s.photometric == PHOTOMETRIC_MINISWHITE || s.photometric == PHOTOMETRIC_MINISBLACK;
    const std::uint16_t colour = gray ? 1 : 3;
    // The alpha sample follows the colour samples; any further ones are left unread.
    if (s.alpha && s.samples < colour + 1) s.alpha = false;
    if (gray) {
        if (s.bits == 1 || s.bits == 2 || s.bits == 4) {
            if (s.samples != 1) return make_error(kEncodingText);
            s.layout = PixelLayout::gray8;
        } else if (s.bits == 8) {
            s.layout = s.alpha ? PixelLayout::rgba8 : PixelLayout::gray8;
        } else if (s.bits == 16) {
            s.layout = s.alpha ? PixelLayout::rgba16 : PixelLayout::gray16;
        } else {
            return make_error(kEncodingText);
        }
    } else if (s.photometric == PHOTOMETRIC_RGB) {
        if (s.samples < 3) return make_error(kEncodingText);
        if (s.bits == 8) s.layout = s.alpha ? PixelLayout::rgba8 : PixelLayout::rgb8;
        else if (s.bits == 16) s.layout = PixelLayout::rgba16;
        else return make_error(kEncodingText);
    } else if (s.photometric == PHOTOMETRIC_PALETTE) {
        if (s.samples != 1 || (s.bits != 1 && s.bits != 2 && s.bits != 4 && s.bits != 8)) return make_error(kEncodingText);
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || red == nullptr) return make_error(kEncodingText);
        // libtiff holds exactly 2^bits entries of 16 bits, scaled down like every 16-bit sample.
        for (std::size_t i = 0; i < (std::size_t(1) << s.bits); ++i) {
            s.palette.push_back({sample16_to_8(red[i]), sample16_to_8(green[i]), sample16_to_8(blue[i])});
        }
        s.layout = PixelLayout::rgb8;
    } else {
        return make_error(kEncodingText);
    }
    return s;
}

// Premultiplied back to straight colour, rounded; a pixel with no coverage
// keeps its colour as stored (there is nothing to divide it by).
void unpremultiply8(std::uint8_t* p, int channels) {
    const std::uint32_t a = p[channels];
    if (a == 255 || a == 0) return;
    const std::uint32_t inverse = 0x00FF00FFu / a;
    for (int c = 0; c < channels; ++c) p[c] = std::uint8_t(std::min<std::uint32_t>(255, (p[c] * inverse + 0x8000) >> 16));
}

void unpremultiply16(std::uint16_t* p) {
    const std::uint32_t a = p[3];
    if (a == 65535 || a == 0) return;
    for (int c = 0; c < 3; ++c) p[c] = std::uint16_t(std::min<std::uint64_t>(65535, (std::uint64_t(p[c]) * 65535 + a / 2) / a));
}

// `count` pixels of one stored row (starting at a byte) into our layout.
void convert_row(const Shape& s, const std::uint8_t* in, std::uint32_t count, std::uint8_t* out) {
    const bool white_is_zero = s.photometric == PHOTOMETRIC_MINISWHITE;
    const std::size_t step = s.samples;
    if (s.bits < 8) {
        const std::uint32_t max = (1u << s.bits) - 1;
        const std::uint32_t per_byte = 8u / s.bits;
        for (std::uint32_t x = 0; x < count; ++x) {
            const std::uint32_t shift = 8 - s.bits * (1 + x % per_byte);
            const std::uint32_t v = (in[x / per_byte] >> shift) & max;
            if (s.photometric == PHOTOMETRIC_PALETTE) {
                std::memcpy(out + std::size_t(x) * 3, s.palette[v].data(), 3);
            } else {
                const std::uint32_t level = v * 255 / max;
                out[x] = std::uint8_t(white_is_zero ? 255 - level : level);
            }
        }
        return;
    }
    if (s.bits == 8) {
        for (std::uint32_t x = 0; x < count; ++x, in += step) {
            if (s.photometric == PHOTOMETRIC_PALETTE) {
                std::memcpy(out, s.palette[in[0]].data(), 3);
                out += 3;
            } else if (s.photometric == PHOTOMETRIC_RGB) {
                out[0] = in[0], out[1] = in[1], out[2] = in[2];
                if (s.alpha) {
                    out[3] = in[3];
                    if (s.associated) unpremultiply8(out, 3);
                    out += 4;
                } else {
                    out += 3;
                }
            } else {
                const std::uint8_t v = white_is_zero ? std::uint8_t(255 - in[0]) : in[0];
                if (s.alpha) {
                    out[0] = out[1] = out[2] = v;
                    out[3] = in[1];
                    if (s.associated) {
                        // One channel, premultiplied: the same rule on the gray value.
                        std::uint8_t g[2] = {v, in[1]};
                        unpremultiply8(g, 1);
                        out[0] = out[1] = out[2] = g[0];
                    }
                    out += 4;
                } else {
                    *out++ = v;
                }
            }
        }
        return;
    }
    // 16 bits: libtiff has put the samples in native order.
    for (std::uint32_t x = 0; x < count; ++x, in += step * 2) {
        std::uint16_t in16[4] = {};
        std::memcpy(in16, in, std::min<std::size_t>(step, 4) * 2);
        std::uint16_t px[4];
        if (s.photometric == PHOTOMETRIC_RGB) {
            px[0] = in16[0], px[1] = in16[1], px[2] = in16[2];
            px[3] = s.alpha ? in16[3] : std::uint16_t(65535);
        } else {
            const std::uint16_t v = white_is_zero ? std::uint16_t(65535 - in16[0]) : in16[0];
            if (s.layout == PixelLayout::gray16) {
                std::memcpy(out, &v, 2);
                out += 2;
                continue;
            }
            px[0] = px[1] = px[2] = v;
            px[3] = in16[1];
        }
        if (s.alpha && s.associated) unpremultiply16(px);
        std::memcpy(out, px, 8);
        out += 8;
    }
}

// Whether a strip or tile's bytes all lie in the file. Uncompressed, it must
// also hold all its rows: libtiff would read them from past its end, from
// whatever the file holds there.
bool stored_in_file(TIFF* tif, std::uint32_t index, std::uint64_t file_size, std::uint64_t uncompressed) {
    int error = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, index, &error);
    const std::uint64_t count = TIFFGetStrileByteCountWithErr(tif, index, &error);
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_NONE && count < uncompressed) return false;
    return error == 0 && count > 0 && offset <= file_size && count <= file_size - offset;
}

constexpr std::size_t kStripBytes = 1 << 20;

Status send_rows(const Shape& s, const PixelBuffer& out, const ImageRowSink& sink) {
    const std::size_t row_bytes = std::size_t(s.width) * bytes_per_pixel(s.layout);
    if (!sink.begin(s.width, s.height, s.layout)) return make_error("The image could not be passed on");
    const std::size_t rows = std::max<std::size_t>(1, kStripBytes / row_bytes);
    for (std::size_t first = 0; first < s.height; first += rows) {
        const std::size_t count = std::min<std::size_t>(rows, s.height - first);
        if (!sink.rows(out.data() + first * row_bytes, count * row_bytes)) return make_error("The image could not be passed on");
    }
    return ok_status();
}

// CMYK, YCbCr, JPEG and separate planes through libtiff's RGBA interface, a
// strip or tile at a time, with the same rule as the strips read directly:
// each is read twice, over a fill of zeros and one of 0xFF bytes, and a
// pixel that differs between the two (never written), an error or a
// warning that data is missing refuses the file. libtiff's rows come bottom
// up within the strip or tile; a pixel with alpha comes premultiplied and
// is made straight again (a pixel of alpha 0 keeps what libtiff gives: black).
Status read_through_rgba(TIFF* tif, Memory& memory, const Shape& s, bool tiled, std::uint32_t tile_width,
                         std::uint32_t tile_height, std::uint32_t rows_per_strip, PixelBuffer& out) {
    const std::size_t bpp = bytes_per_pixel(s.layout);
    const std::size_t row_bytes = std::size_t(s.width) * bpp;
    const std::uint32_t span_width = tiled ? tile_width : s.width;
    const std::uint32_t span_height = tiled ? tile_height : rows_per_strip;
    if (span_width == 0 || span_height == 0) return make_error(kEncodingText);
    std::vector<std::uint32_t> zeros(std::size_t(span_width) * span_height), ones(zeros.size());
    const std::uint32_t step_x = tiled ? tile_width : s.width;
    for (std::uint32_t top = 0; top < s.height; top += std::min(span_height, s.height - top)) {
        for (std::uint32_t left = 0; left < s.width; left += std::min(step_x, s.width - left)) {
            std::fill(zeros.begin(), zeros.end(), 0u);
            std::fill(ones.begin(), ones.end(), ~0u);
            const bool read = tiled ? TIFFReadRGBATileExt(tif, left, top, zeros.data(), 1) != 0 &&
                                          TIFFReadRGBATileExt(tif, left, top, ones.data(), 1) != 0
                                    : TIFFReadRGBAStripExt(tif, top, zeros.data(), 1) != 0 &&
                                          TIFFReadRGBAStripExt(tif, top, ones.data(), 1) != 0;
            if (!read || memory.failed || memory.missing) return make_error(kDataEndsEarlyText);
            const std::uint32_t rows = std::min(span_height, s.height - top);
            const std::uint32_t columns = std::min(step_x, s.width - left);
            // A strip's rows fill its raster from the bottom; a tile's fill
            // the bottom of a whole tile.
            const std::uint32_t filled = tiled ? span_height : rows;
            for (std::uint32_t r = 0; r < rows; ++r) {
                const std::size_t from = std::size_t(filled - 1 - r) * span_width;
                std::uint8_t* o = out.data() + row_bytes * (top + r) + std::size_t(left) * bpp;
                for (std::uint32_t x = 0; x < columns; ++x, o += bpp) {
                    const std::uint32_t p = zeros[from + x];
                    if (p != ones[from + x]) return make_error(kDataEndsEarlyText);
                    o[0] = std::uint8_t(TIFFGetR(p)), o[1] = std::uint8_t(TIFFGetG(p)), o[2] = std::uint8_t(TIFFGetB(p));
                    if (bpp == 4) {
                        // Alpha is the top byte (libtiff's TIFFGetA, spelled
                        // out: a name ending in "A" reads as an ANSI Win32 call
                        // to the Windows build's narrow-call check).
                        o[3] = std::uint8_t(p >> 24);
                        unpremultiply8(o, 3);
                    }
                }
            }
        }
    }
    return ok_status();
}

}  // namespace

Status decode_tiff(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink) {
    if (!directory_present(bytes)) return make_error(kDataEndsEarlyText);
    Memory memory{bytes};
    std::unique_ptr<TIFFOpenOptions, FreeOptions> options(TIFFOpenOptionsAlloc());
    if (!options) return make_error("Out of memory");
    // libtiff's own buffers (a directory's arrays, a strip's raw and decoded
    // bytes) each stay inside the bound; the header checks below come first.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(IMAGE_MEMORY_LIMIT_BYTES));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &on_error, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &on_warning, &memory);
    // "m": never map the file; "r": read. Only the first directory is read.
    std::unique_ptr<TIFF, CloseTiff> tif(TIFFClientOpenExt("image", "rm", &memory, &read_proc, &write_proc, &seek_proc,
                                                            &close_proc, &size_proc, &map_proc, &unmap_proc, options.get()));
    if (!tif) return make_error("The image could not be decoded");

    auto shaped = shape_of(tif.get());
    if (!shaped) return make_error(shaped.error());
    const Shape& s = shaped.value();
    const bool tiled = TIFFIsTiled(tif.get()) != 0;
    const std::uint64_t chunk = tiled ? std::uint64_t(TIFFTileSize64(tif.get())) : std::uint64_t(TIFFStripSize64(tif.get()));
    const std::uint64_t image = decoded_bytes(s.width, s.height, s.layout);
    // The RGBA road holds a strip or tile of four bytes a pixel twice, and
    // libtiff a decoded strip or tile of every plane beside its raw bytes.
    std::uint32_t tile_width = 0, tile_height = 0, rows_per_strip = s.height;
    if (tiled) {
        TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tile_height);
    } else {
        TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
        rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, s.height);
    }
    const std::uint64_t rgba_chunk =
        s.through_rgba ? multiply_sizes(tiled ? multiply_sizes(tile_width, tile_height) : multiply_sizes(s.width, rows_per_strip), 4) : 0;
    const std::uint64_t libtiff_chunk = s.through_rgba ? multiply_sizes(chunk, multiply_sizes(s.samples, 2)) : multiply_sizes(chunk, 2);
    const std::uint64_t here = add_sizes(add_sizes(add_sizes(image, multiply_sizes(rgba_chunk, 2)), libtiff_chunk), kStripBytes);
    const std::uint64_t program = add_sizes(image, job_bytes(job, s.width, s.height));
    if (chunk == 0 || here > IMAGE_MEMORY_LIMIT_BYTES || program > IMAGE_MEMORY_LIMIT_BYTES) {
        return make_error(too_large_text(s.width, s.height));
    }
    // A byte count libtiff replaced while it read the directory: the file
    // does not say where its data ends.
    if (memory.missing) return make_error(kDataEndsEarlyText);

    try {
        const std::size_t bpp = bytes_per_pixel(s.layout);
        const std::size_t row_bytes = std::size_t(s.width) * bpp;
        PixelBuffer out(row_bytes * s.height);
        fill_unwritten(out.data(), out.size());
        if (s.through_rgba) {
            const Status read = read_through_rgba(tif.get(), memory, s, tiled, tile_width, tile_height, rows_per_strip, out);
            if (!read) return read;
            return send_rows(s, out, sink);
        }
        // Each strip or tile is decoded twice, into a buffer of zeros and one
        // of 0xFF bytes: a byte libtiff leaves unwritten (its Deflate decoder
        // can call a stream that ends early a whole strip) differs between
        // the two, whatever it reports.
        PixelBuffer buffer(static_cast<std::size_t>(chunk)), check(static_cast<std::size_t>(chunk));
        auto read_whole = [&](auto read, std::uint32_t index, std::uint64_t size) {
            std::memset(buffer.data(), 0x00, std::size_t(size));
            std::memset(check.data(), 0xFF, std::size_t(size));
            return read(tif.get(), index, buffer.data(), tmsize_t(size)) == tmsize_t(size) &&
                   read(tif.get(), index, check.data(), tmsize_t(size)) == tmsize_t(size) && !memory.failed && !memory.missing &&
                   std::memcmp(buffer.data(), check.data(), std::size_t(size)) == 0;
        };
        if (tiled) {
            const std::uint64_t tile_row = std::uint64_t(TIFFTileRowSize64(tif.get()));
            if (tile_width == 0 || tile_height == 0 || multiply_sizes(tile_row, tile_height) > chunk) {
                return make_error(kEncodingText);
            }
            for (std::uint32_t top = 0; top < s.height; top += std::min(tile_height, s.height - top)) {
                for (std::uint32_t left = 0; left < s.width; left += std::min(tile_width, s.width - left)) {
                    const std::uint32_t index = TIFFComputeTile(tif.get(), left, top, 0, 0);
                    if (!stored_in_file(tif.get(), index, bytes.size(), chunk)) return make_error(kDataEndsEarlyText);
                    if (!read_whole(&TIFFReadEncodedTile, index, chunk)) return make_error(kDataEndsEarlyText);
                    const std::uint32_t rows = std::min(tile_height, s.height - top);
                    const std::uint32_t columns = std::min(tile_width, s.width - left);
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        convert_row(s, buffer.data() + std::size_t(tile_row) * r, columns,
                                    out.data() + row_bytes * (top + r) + std::size_t(left) * bpp);
                    }
                }
            }
        } else {
            const std::uint64_t stored_row = std::uint64_t(TIFFScanlineSize64(tif.get()));
            const std::uint32_t strips = TIFFNumberOfStrips(tif.get());
            for (std::uint32_t top = 0, index = 0; top < s.height; top += rows_per_strip, ++index) {
                const std::uint32_t rows = std::min(rows_per_strip, s.height - top);
                const std::uint64_t expected = std::uint64_t(TIFFVStripSize64(tif.get(), rows));
                if (index >= strips || !stored_in_file(tif.get(), index, bytes.size(), expected)) return make_error(kDataEndsEarlyText);
                if (expected == 0 || expected > chunk || multiply_sizes(stored_row, rows) > expected) return make_error(kEncodingText);
                if (!read_whole(&TIFFReadEncodedStrip, index, expected)) return make_error(kDataEndsEarlyText);
                for (std::uint32_t r = 0; r < rows; ++r) {
                    convert_row(s, buffer.data() + std::size_t(stored_row) * r, s.width, out.data() + row_bytes * (top + r));
                }
            }
        }
        buffer = PixelBuffer();
        check = PixelBuffer();
        return send_rows(s, out, sink);
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
}

}  // namespace mirevale::printing
