/*
 * Builds small test images in memory pixel by pixel and turns them into image files with Qt's
 * writers. Also converts bytes to base64 and to and from spaced hex text so tests can compare
 * them. encode_file reads each pixel through printing::pixel_rgba8. log_messages strips the
 * bracketed prefix from the lines get_latest_logs returns.
 */
#include "test_images.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <cstdio>
#include <sstream>

#include "config/log.h"

namespace mirevale::testing {

printing::DecodedImage make_rgba(std::uint32_t width, std::uint32_t height,
                                 const std::function<printing::Rgba8(std::uint32_t, std::uint32_t)>& colour) {
    printing::DecodedImage image;
    image.width = width;
    image.height = height;
    image.layout = printing::PixelLayout::rgba8;
    // Four bytes per pixel; the product is taken in size_t, so width times height is not computed
    // in 32 bits.
    image.data.reserve(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto p = colour(x, y);
            // Pixels are appended row by row with x changing fastest, so pixel (x, y) starts at
            // byte 4 * (y * width + x); in a 3-wide image, (1, 2) starts at byte 28.
            image.data.insert(image.data.end(), {p.r, p.g, p.b, p.a});
        }
    }
    return image;
}

printing::DecodedImage make_gray(std::uint32_t width, std::uint32_t height, std::uint8_t level) {
    printing::DecodedImage image;
    image.width = width;
    image.height = height;
    image.layout = printing::PixelLayout::gray8;
    image.data.assign(std::size_t(width) * height, level);
    return image;
}

std::vector<std::uint8_t> encode_file(const printing::DecodedImage& rgba, const char* format) {
    QImage image(int(rgba.width), int(rgba.height), QImage::Format_RGBA8888);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        for (std::uint32_t x = 0; x < rgba.width; ++x) {
            const auto p = printing::pixel_rgba8(rgba, x, y);
            image.setPixelColor(int(x), int(y), QColor(p.r, p.g, p.b, p.a));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (QByteArray(format) == "webp") writer.setQuality(100);  // lossless
    if (!writer.write(image)) return {};
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
    const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    return raw.toBase64().toStdString();
}

std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const auto& line : get_latest_logs()) {
        // The message is the text after the first "] ", so "[stamp] printed" yields "printed"; a
        // line without that marker is kept whole.
        const auto end = line.find("] ");
        out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte becomes two upper-case hex digits, separated by single spaces, so {10, 255}
        // gives "0A FF".
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out;
}

std::vector<std::uint8_t> from_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    // Tokens are split on whitespace and each is read in base 16, so "0A FF" gives {10, 255}; a
    // token that is not hex makes std::stoul throw.
    std::string token;
    while (in >> token) out.push_back(std::uint8_t(std::stoul(token, nullptr, 16)));
    return out;
}

}  // namespace mirevale::testing
