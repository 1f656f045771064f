#include "printing/image_qt.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "printing/image_bitmap.h"
#include "printing/image_gif.h"
#include "printing/image_structure.h"
#include "printing/image_webp.h"

namespace mirevale::printing {

namespace {

void configure_qt_reader_once() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(int(IMAGE_MEMORY_LIMIT_BYTES / (1024 * 1024))); });
}

std::uint64_t bytes_for(QSize size, QImage::Format format) {
    int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (format == QImage::Format_Invalid || depth <= 0) depth = 32;
    std::uint64_t bits = std::uint64_t(std::max(size.width(), 0)) * std::uint64_t(std::max(size.height(), 0)) *
                         std::uint64_t(depth);
    return (bits + 7) / 8;
}

// The Qt format our rows are made from, and the layout they become.
std::pair<QImage::Format, PixelLayout> target_of(const QImage& image) {
    switch (image.format()) {
        case QImage::Format_Grayscale8:
            return {QImage::Format_Grayscale8, PixelLayout::gray8};
        case QImage::Format_Grayscale16:
            return {QImage::Format_Grayscale16, PixelLayout::gray16};
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied:
            return {QImage::Format_RGBA64, PixelLayout::rgba16};
        case QImage::Format_RGBX16FPx4:
        case QImage::Format_RGBA16FPx4:
        case QImage::Format_RGBA16FPx4_Premultiplied:
        case QImage::Format_RGBX32FPx4:
        case QImage::Format_RGBA32FPx4:
        case QImage::Format_RGBA32FPx4_Premultiplied:
            return {QImage::Format_RGBA32FPx4, PixelLayout::rgba32f};
        default:
            break;
    }
    if (image.hasAlphaChannel()) return {QImage::Format_RGBA8888, PixelLayout::rgba8};
    return {QImage::Format_RGB888, PixelLayout::rgb8};
}

// Rows converted and handed on at a time: about this many bytes of Qt's rows.
constexpr std::uint64_t kStripBytes = 1 << 20;

// Qt's image of `size` in `format` and the strip being converted (ours: at
// most 16 bytes a pixel).
std::uint64_t qt_decode_bytes(QSize size, QImage::Format format) {
    const std::uint64_t width = std::uint64_t(std::max(size.width(), 0));
    const std::uint64_t qt = bytes_for(size, format);
    const std::uint64_t row = multiply_sizes(width, 16);
    return add_sizes(qt, multiply_sizes(std::max(kStripBytes, row), 3));
}

// The largest pixel our rows of a Qt image in `format` take.
std::uint64_t our_pixel_bytes(QImage::Format format) {
    switch (format) {
        case QImage::Format_Grayscale8: return 1;
        case QImage::Format_Grayscale16: return 2;
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied: return 8;
        case QImage::Format_RGBX16FPx4:
        case QImage::Format_RGBA16FPx4:
        case QImage::Format_RGBA16FPx4_Premultiplied:
        case QImage::Format_RGBX32FPx4:
        case QImage::Format_RGBA32FPx4:
        case QImage::Format_RGBA32FPx4_Premultiplied: return 16;
        default: return 4;
    }
}

// Either process past the bound: this one with Qt's image and a strip, or the
// program with our rows and the job it builds from them.
bool too_large(QSize size, QImage::Format format, ImageJob job) {
    const auto width = std::uint32_t(std::max(size.width(), 0));
    const auto height = std::uint32_t(std::max(size.height(), 0));
    const std::uint64_t ours = add_sizes(multiply_sizes(multiply_sizes(width, height), our_pixel_bytes(format)),
                                         job_bytes(job, width, height));
    return qt_decode_bytes(size, format) > IMAGE_MEMORY_LIMIT_BYTES || ours > IMAGE_MEMORY_LIMIT_BYTES;
}

// Our rows, converted a strip at a time and handed on, so that besides Qt's
// image only one strip is alive.
bool send_rows(const QImage& image, const QtImageSink& sink) {
    const auto [format, layout] = target_of(image);
    const auto width = std::uint32_t(image.width());
    const auto height = std::uint32_t(image.height());
    if (!sink.begin(width, height, layout)) return false;
    const std::size_t row_bytes = std::size_t(width) * bytes_per_pixel(layout);
    const qsizetype line = image.bytesPerLine();
    const int rows = int(std::max<std::uint64_t>(1, kStripBytes / std::uint64_t(std::max<qsizetype>(line, 1))));
    std::vector<std::uint8_t> strip;
    for (int top = 0; top < image.height(); top += rows) {
        const int count = std::min(rows, image.height() - top);
        strip.resize(row_bytes * std::size_t(count));
        if (image.format() == format) {
            for (int r = 0; r < count; ++r) std::memcpy(strip.data() + row_bytes * std::size_t(r), image.constScanLine(top + r), row_bytes);
        } else {
            // A view of Qt's rows (no copy), converted on its own.
            QImage view(image.constScanLine(top), image.width(), count, line, image.format());
            if (image.format() == QImage::Format_Indexed8 || image.depth() < 8) view.setColorTable(image.colorTable());
            const QImage converted = view.convertToFormat(format);
            for (int r = 0; r < count; ++r) {
                std::memcpy(strip.data() + row_bytes * std::size_t(r), converted.constScanLine(r), row_bytes);
            }
        }
        if (!sink.rows(strip.data(), strip.size())) return false;
    }
    return true;
}

}  // namespace

const char* qt_format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::gif: return "gif";
        case ImageFormat::webp: return "webp";
        case ImageFormat::tiff: return "tiff";
        case ImageFormat::bmp: return "bmp";
        case ImageFormat::ico: return "ico";
        case ImageFormat::pnm: return "ppm";  // Qt's one handler reads P1-P6
        default: return nullptr;
    }
}

Status decode_with_qt(std::span<const std::uint8_t> bytes, ImageJob job, const QtImageSink& sink) {
    const ImageFormat format = sniff_image_format(bytes);
    const char* qt_name = qt_format_name(format);
    if (qt_name == nullptr) return make_error(kUnknownFormatText);

    if (format == ImageFormat::pnm && bytes.size() >= 2 && bytes[1] == '7') return make_error(kUnknownFormatText);
    // Our own readers, which know what the file holds.
    if (format == ImageFormat::gif) return decode_gif(bytes, job, sink);
    if (format == ImageFormat::bmp) return decode_bmp(bytes, job, sink);
    if (format == ImageFormat::webp) return decode_webp(bytes, job, sink);

    configure_qt_reader_once();
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, qt_name);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(false);

    // Refuse by the header's size before the decoder allocates anything. Qt's
    // own allocation limit stays behind this as a second guard.
    const QSize size = reader.size();
    if (size.isValid() && too_large(size, reader.imageFormat(), job)) {
        return make_error(too_large_text(std::uint64_t(size.width()), std::uint64_t(size.height())));
    }

    // Then whether the icon's directory and first image are all there.
    if (format == ImageFormat::ico) {
        auto ico = check_ico(bytes);
        if (!ico) return make_error(ico.error());
    }
    const QSize promised = size;

    try {
        QImage image;
        if (!reader.read(&image) || image.isNull()) {
            std::string why = reader.errorString().toStdString();
            if (why.empty() || why == "Unknown error") why = "The image could not be decoded";
            return make_error(std::move(why));
        }
        if (promised.isValid() && image.size() != promised) return make_error("The image does not match its header");
        if (too_large(image.size(), image.format(), job)) {
            return make_error(too_large_text(std::uint64_t(image.width()), std::uint64_t(image.height())));
        }
        if (!send_rows(image, sink)) return make_error("The image could not be passed on");
        return ok_status();
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
}

}  // namespace mirevale::printing
