// The thermal image path: an image given as Base64 text or downloaded from a
// URL, decoded, thresholded with convert_image_to_monochrome, encoded one
// raster command per row at the image's own width (never scaled) and sent with
// print_raw_data_to_printer_sync. Plain blocking functions; callers run them
// on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

// Where finished bytes go: print_raw_data_to_printer_sync in the product;
// tests substitute a recorder.
using RawSender = std::function<Status(const std::string& printer, const std::vector<std::uint8_t>& data)>;
RawSender raw_printer_sender();

// Base64 step shared by the Base64 paths: "Failed to decode base64 image: {error}"
// (nothing printed); on success prints and logs "Decoded {n} bytes from base64".
Result<std::vector<std::uint8_t>> base64_step(std::string_view base64);
// Image step: "Failed to load image: {error}" (nothing printed); on success
// prints and logs "Loaded image: {W}x{H} pixels". `job` is what the caller
// builds next, counted against the decode's memory limit with `held_beside`
// (the Base64 text the caller still holds).
Result<DecodedImage> image_step(std::span<const std::uint8_t> bytes, ImageJob job, std::uint64_t held_beside = 0);

// Base64 image to the printer. Errors: the two step errors, "Failed to print image: {error}".
Status print_image_to_thermal_printer_sync(const std::string& printer, const std::string& base64);
Status print_image_to_thermal_printer_with(const std::string& printer, const std::string& base64,
                                           const RawSender& send);

// Downloads the image (GET, Accept */*, up to 10 redirects, 30 s to the head and
// 30 s for the body, http/https only, 2xx only) and prints it like the Base64
// path. Errors: "Failed to download image: {error}", "Failed to download image:
// HTTP {status}", "Failed to read image bytes: {error}", "Failed to load image
// from URL: {error}", "Failed to print image from URL: {error}".
// A body longer than kDownloadLimitBytes is refused while it arrives:
// "Failed to download image: The image file is larger than 512 MiB". The body
// is held once, in the bytes that are decoded.
// Inside an abandoned print step (printing/cancel.h) the download stops and no
// print tool starts: the result is then kCancelledText.
Status download_and_print_image_from_url(const std::string& printer, const std::string& url);
Status download_and_print_image_from_url_with(const std::string& printer, const std::string& url,
                                              const RawSender& send);

// No image the memory bound lets print comes in a longer file.
inline constexpr std::size_t kDownloadLimitBytes = IMAGE_MEMORY_LIMIT_BYTES;

// The download alone, with the texts above; honours this thread's cancel
// flag. A body longer than `limit` fails with "Failed to download image: The
// image file is larger than {limit in MiB} MiB".
Result<std::vector<std::uint8_t>> download_image_bytes(const std::string& url,
                                                       std::size_t limit = kDownloadLimitBytes);

}  // namespace mirevale::printing
