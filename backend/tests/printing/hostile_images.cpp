#include "hostile_images.h"

#include <zlib.h>

#include <algorithm>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace mirevale::testing {

std::uint32_t png_crc32(const std::uint8_t* data, std::size_t size) {
    return std::uint32_t(crc32(crc32(0L, Z_NULL, 0), data, uInt(size)));
}

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

}  // namespace

void put_png_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk(type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    put32(out, std::uint32_t(data.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
    put32(out, png_crc32(chunk.data(), chunk.size()));
}

std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type) {
    std::vector<std::uint8_t> out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {std::uint8_t(bit_depth), std::uint8_t(color_type), 0, 0, 0});
    put_png_chunk(out, "IHDR", ihdr);
    return out;
}

std::vector<std::uint8_t> zlib_of_run(std::uint64_t size, std::uint8_t value) {
    z_stream z{};
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
    const std::vector<std::uint8_t> zeros(1 << 20, value);
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[1 << 16];
    std::uint64_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
            const std::uint64_t step = std::min<std::uint64_t>(left, zeros.size());
            z.next_in = const_cast<Bytef*>(zeros.data());
            z.avail_in = uInt(step);
            left -= step;
            if (left == 0) flush = Z_FINISH;
        }
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (rc == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&z);
    return out;
}

std::vector<std::uint8_t> gif_claiming(std::uint16_t width, std::uint16_t height, bool restores) {
    const std::uint8_t w0 = std::uint8_t(width), w1 = std::uint8_t(width >> 8);
    const std::uint8_t h0 = std::uint8_t(height), h1 = std::uint8_t(height >> 8);
    std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', w0, w1, h0, h1, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    // Graphic control: disposal method 3, restore to what was there before.
    if (restores) gif.insert(gif.end(), {0x21, 0xF9, 4, 3 << 2, 0, 0, 0, 0});
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, w0, w1, h0, h1, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return gif;
}

namespace {

struct JpegWriter {
    jpeg_error_mgr err{};
    std::jmp_buf failed;
};

void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegWriter*>(cinfo->err)->failed, 1); }

// Writes the samples as a JPEG; false when libjpeg failed.
bool write_jpeg(jpeg_compress_struct& cinfo, JpegWriter& writer, unsigned char** buffer, unsigned long* size,
                std::uint32_t width, std::uint32_t height, int components, const std::vector<std::uint8_t>& samples,
                bool progressive) {
    if (setjmp(writer.failed)) return false;
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[] = {const_cast<JSAMPLE*>(samples.data()) + std::size_t(cinfo.next_scanline) * width * components};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

std::vector<std::uint8_t> jpeg_of(std::uint32_t width, std::uint32_t height, int components,
                                  const std::vector<std::uint8_t>& samples, bool progressive) {
    if (samples.size() != std::size_t(width) * height * std::size_t(components)) return {};
    jpeg_compress_struct cinfo{};
    JpegWriter writer;
    cinfo.err = jpeg_std_error(&writer.err);
    writer.err.error_exit = &jpeg_fail;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_create_compress(&cinfo);
    std::vector<std::uint8_t> out;
    if (write_jpeg(cinfo, writer, &buffer, &size, width, height, components, samples, progressive)) {
        out.assign(buffer, buffer + size);
    }
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height, bool progressive, bool gray) {
    const int components = gray ? 1 : 3;
    auto out = jpeg_of(16, 16, components, std::vector<std::uint8_t>(16 * 16 * std::size_t(components), 255), progressive);
    // The frame header: FF C0 (baseline) or FF C2 (progressive), length, precision, height, width.
    for (std::size_t i = 2; i + 9 < out.size(); ++i) {
        if (out[i] == 0xFF && (out[i + 1] == 0xC0 || out[i + 1] == 0xC2)) {
            out[i + 5] = std::uint8_t(height >> 8);
            out[i + 6] = std::uint8_t(height);
            out[i + 7] = std::uint8_t(width >> 8);
            out[i + 8] = std::uint8_t(width);
            return out;
        }
    }
    return {};
}

std::vector<HostileImage> hostile_images() {
    std::vector<HostileImage> out;
    const std::vector<std::uint8_t> nothing = zlib_of_run(0);
    auto png = [&](std::uint32_t width, std::uint32_t height, int depth, int type, const std::vector<std::uint8_t>& idat) {
        auto file = png_header(width, height, depth, type);
        put_png_chunk(file, "IDAT", idat);
        put_png_chunk(file, "IEND", {});
        return file;
    };
    out.push_back({"tall-1x536870912-gray.png", png(1, 536870912, 8, 0, nothing)});
    out.push_back({"wide-300000000x1000-rgba16.png", png(300000000, 1000, 16, 6, nothing)});
    {
        // The chunk's length field says two gigabytes; the file ends right after it.
        auto file = png_header(8, 8, 8, 0);
        put32(file, 2000000000u);
        file.insert(file.end(), {'t', 'E', 'X', 't'});
        out.push_back({"text-chunk-2GB.png", file});
    }
    {
        // Each zTXt inflates to 7.8 MB of text (under libpng's own 8 MB cap); together 3 GB.
        std::vector<std::uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
        const auto packed = zlib_of_run(7800000, 'a');
        text.insert(text.end(), packed.begin(), packed.end());
        auto file = png_header(8, 8, 8, 0);
        for (int i = 0; i < 400; ++i) put_png_chunk(file, "zTXt", text);
        put_png_chunk(file, "IDAT", zlib_of_run(8 * 9));
        put_png_chunk(file, "IEND", {});
        out.push_back({"ztxt-400-chunks.png", file});
    }
    out.push_back({"header-12000x12000-rgba.png", png(12000, 12000, 8, 6, nothing)});
    out.push_back({"valid-134217728x1-rgba8.png", png(134217728, 1, 8, 6, zlib_of_run(1 + 134217728ull * 4))});
    out.push_back({"gif-8000x8000.gif", gif_claiming(8000, 8000)});
    out.push_back({"gif-8000x8000-restoring.gif", gif_claiming(8000, 8000, true)});
    out.push_back({"jpeg-8000x8000.jpg", jpeg_claiming(8000, 8000, false)});
    out.push_back({"jpeg-8000x8000-progressive.jpg", jpeg_claiming(8000, 8000, true)});
    out.push_back({"jpeg-12000x12000.jpg", jpeg_claiming(12000, 12000, false)});
    return out;
}

}  // namespace mirevale::testing
