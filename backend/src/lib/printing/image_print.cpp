#include "printing/image_print.h"

#include <algorithm>
#include <chrono>

#include "printing/cancel.h"
#include "printing/image_base64.h"
#include "config/output.h"
#include "printing/raster.h"
#include "printing/raw_print.h"
#include "support/http.h"

namespace mirevale::printing {

namespace {

constexpr std::size_t kBodyBlockBytes = 1 << 20;

std::string size_text(const DecodedImage& image) {
    return std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
}

// The file's bytes are not needed once decoded; the job is built without them.
void release(std::vector<std::uint8_t>& bytes) { std::vector<std::uint8_t>().swap(bytes); }

// Threshold, encode and send; the error is the encoder's or the sender's text.
Status print_as_bitmap(const std::string& printer, const DecodedImage& image, const RawSender& send) {
    auto job = convert_image_to_esc_pos(image);
    if (!job) return make_error(job.error());
    if (print_step_cancelled()) return make_error(kCancelledText);
    return send(printer, job.value());
}

}  // namespace

RawSender raw_printer_sender() { return &print_raw_data_to_printer_sync; }

Result<std::vector<std::uint8_t>> base64_step(std::string_view base64) {
    auto bytes = decode_base64(base64);
    if (!bytes) return make_error("Failed to decode base64 image: " + bytes.error());
    print_and_log("Decoded " + std::to_string(bytes.value().size()) + " bytes from base64");
    return bytes;
}

Result<DecodedImage> image_step(std::span<const std::uint8_t> bytes, ImageJob job, std::uint64_t held_beside) {
    auto image = decode_image(bytes, job, held_beside);
    if (!image) return make_error("Failed to load image: " + image.error());
    print_and_log("Loaded image: " + size_text(image.value()));
    return image;
}

Status print_image_to_thermal_printer_sync(const std::string& printer, const std::string& base64) {
    return print_image_to_thermal_printer_with(printer, base64, raw_printer_sender());
}

Status print_image_to_thermal_printer_with(const std::string& printer, const std::string& base64,
                                           const RawSender& send) {
    print_and_log("Converting image to thermal printer format");
    auto bytes = base64_step(base64);
    if (!bytes) return make_error(bytes.error());
    // The text stays held by the command while the image decodes: it counts.
    auto image = image_step(bytes.value(), ImageJob::bitmap, base64.size());
    if (!image) return make_error(image.error());
    release(bytes.value());
    // Nothing is scaled on this path: the RGB copy has the loaded size.
    print_and_log("Resized image to: " + size_text(image.value()));
    const Status printed = print_as_bitmap(printer, image.value(), send);
    if (!printed) {
        print_and_log("❌ Failed to print image: " + printed.error());
        return make_error("Failed to print image: " + printed.error());
    }
    print_and_log("✅ Image printed successfully");
    return ok_status();
}

Result<std::vector<std::uint8_t>> download_image_bytes(const std::string& url, std::size_t limit) {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "*/*"}};
    request.head_timeout = std::chrono::seconds(30);
    request.body_timeout = std::chrono::seconds(30);
    request.follow_redirects = true;
    request.max_redirects = 10;
    request.cancel = current_cancel_flag();
    // The body is collected in blocks, then moved into one buffer of its
    // exact length block by block: it is never held twice (a growing buffer
    // would hold old and new copies at each step), and a body longer than
    // `limit` is refused as it comes.
    std::vector<std::vector<std::uint8_t>> blocks;
    std::size_t received = 0;
    bool too_long = false;
    request.on_body = [&](const char* data, std::size_t size) {
        if (size > limit - received) {
            too_long = true;
            return false;
        }
        received += size;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        while (size > 0) {
            if (blocks.empty() || blocks.back().size() == kBodyBlockBytes) blocks.emplace_back().reserve(kBodyBlockBytes);
            const std::size_t n = std::min(size, kBodyBlockBytes - blocks.back().size());
            blocks.back().insert(blocks.back().end(), bytes, bytes + n);
            bytes += n;
            size -= n;
        }
        return true;
    };
    http::Response response = http::send(request);
    if (too_long) {
        return make_error("Failed to download image: The image file is larger than " +
                          std::to_string(limit / (1024 * 1024)) + " MiB");
    }
    // A failure before any head arrived is a failed request; one after a
    // successful head is a failed body read.
    if (!response.transport_ok() && response.status == 0) {
        return make_error("Failed to download image: " + response.error);
    }
    if (response.status < 200 || response.status > 299) {
        return make_error("Failed to download image: HTTP " + http::status_text(response.status));
    }
    if (!response.transport_ok()) return make_error("Failed to read image bytes: " + response.error);
    std::vector<std::uint8_t> body;
    body.reserve(received);
    for (auto& block : blocks) {
        body.insert(body.end(), block.begin(), block.end());
        std::vector<std::uint8_t>().swap(block);
    }
    return body;
}

Status download_and_print_image_from_url(const std::string& printer, const std::string& url) {
    return download_and_print_image_from_url_with(printer, url, raw_printer_sender());
}

Status download_and_print_image_from_url_with(const std::string& printer, const std::string& url,
                                              const RawSender& send) {
    print_and_log("Downloading image from URL: " + url);
    auto bytes = download_image_bytes(url);
    if (!bytes) return make_error(bytes.error());
    if (print_step_cancelled()) return make_error(kCancelledText);
    print_and_log("Downloaded " + std::to_string(bytes.value().size()) + " bytes from URL");
    auto image = decode_image(bytes.value(), ImageJob::bitmap);
    if (!image) return make_error("Failed to load image from URL: " + image.error());
    release(bytes.value());
    print_and_log("Loaded image from URL: " + size_text(image.value()));
    print_and_log("Processed image from URL to: " + size_text(image.value()));
    const Status printed = print_as_bitmap(printer, image.value(), send);
    if (!printed) {
        if (printed.error() == kCancelledText) return printed;
        print_and_log("❌ Failed to print image from URL: " + printed.error());
        return make_error("Failed to print image from URL: " + printed.error());
    }
    print_and_log("✅ Image from URL printed successfully");
    return ok_status();
}

}  // namespace mirevale::printing
