/*
 * Prints a base64 image on an 80 mm receipt printer. The image is decoded once and then encoded in
 * one of two ways: as one raster block per row for printers whose names contain a fast marker, or
 * through the banded streaming encoder for all others. A failed send on a fast printer retries
 * once with the banded job, while a failed send on a regular printer ends at once. The sender is a
 * parameter; the _sync entry passes raw_printer_sender().
 */
#include "printing/fast80.h"

#include "printing/escpos.h"
#include "config/output.h"
#include "printing/raster.h"
#include "support/text.h"

namespace mirevale::printing {

namespace {

template <typename Bytes>
void append(std::vector<std::uint8_t>& out, const Bytes& bytes) {
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

std::vector<std::uint8_t> build_banded_job(const DecodedImage& image) {
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(image, job);
    return job;
}

}  // namespace

// Lowercases the name with Unicode rules and tests each marker as a substring, so a marker
// anywhere in the name counts.
bool is_fast_printer_name(const std::string& printer) {
    const std::string lower = text::to_lower_unicode(printer);
    for (std::string_view marker : FAST_PRINTER_MARKERS) {
        if (lower.find(marker) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::uint8_t> build_line_by_line_job(const DecodedImage& image) {
    const NarrowedImage narrowed(image);
    const std::size_t bytes_per_row = narrowed.bytes_per_row();
    std::vector<std::uint8_t> job;
    // The 14 fixed bytes are init, mode, alignment, feed and cut (2 + 3 + 3 + 3 + 3). Each row
    // adds an 8-byte raster header (4 command bytes plus 4 size bytes) and its packed bytes.
    job.reserve(14 + std::size_t(narrowed.height()) * (8 + bytes_per_row));
    append(job, escpos::ESC_INIT);
    append(job, escpos::ESC_MODE_NORMAL);
    append(job, escpos::ESC_ALIGN_LEFT);
    for (std::uint32_t y = 0; y < narrowed.height(); ++y) {
        // Each row is its own raster image one dot high; a row of 72 packed bytes adds 80 bytes to
        // the job.
        append_raster_header(job, bytes_per_row, 1);
        const std::size_t start = job.size();
        job.resize(start + bytes_per_row);
        narrowed.pack_row(y, job.data() + start);
        // pause_for is called once per row, so its cost grows with the image height.
        pause_for(ROW_PAUSE_MS);
    }
    append(job, escpos::ESC_FEED_THREE_LINES);
    append(job, escpos::GS_CUT_FULL);
    return job;
}

Status print_image_to_80mm_fast_printer_sync(const std::string& printer, const std::string& base64) {
    return print_image_to_80mm_fast_printer_with(printer, base64, raw_printer_sender());
}

Status print_image_to_80mm_fast_printer_with(const std::string& printer, const std::string& base64,
                                             const RawSender& send) {
    print_and_log("Printing image to 80mm fast printer: " + printer);
    auto bytes = base64_step(base64);
    if (!bytes) return make_error(bytes.error());
    // The text stays held by the command while the image decodes: it counts.
    auto decoded = image_step(bytes.value(), ImageJob::narrowed, base64.size());
    if (!decoded) return make_error(decoded.error());
    std::vector<std::uint8_t>().swap(bytes.value());  // decoded; the jobs never read the file again
    const DecodedImage& image = decoded.value();

    const bool fast = is_fast_printer_name(printer);
    std::vector<std::uint8_t> job;
    if (fast) {
        print_and_log("Using optimized settings for fast 80mm printer");
        print_and_log("Using line-by-line approach for fast printer");
        job = build_line_by_line_job(image);
    } else {
        print_and_log("Using standard settings for regular printer");
        print_and_log("Using standard streaming for regular printer");
        job = build_banded_job(image);
    }
    print_and_log("Generated " + std::to_string(job.size()) + " bytes of ESC/POS commands for 80mm printer");

    // The first error is kept so that a failed fallback can report both attempts.
    const Status first = send(printer, job);
    if (first) {
        print_and_log("✅ Image printed successfully to 80mm printer");
        return ok_status();
    }
    print_and_log("❌ Failed to print image to 80mm printer: " + first.error());
    if (!fast) return make_error("Failed to print image to 80mm printer: " + first.error());

    print_and_log("Trying fallback to standard approach for fast printer");
    // Releases the line-by-line job's memory before the banded job is built for the retry.
    job.clear();
    job.shrink_to_fit();
    const Status second = send(printer, build_banded_job(image));
    if (second) {
        print_and_log("✅ Image printed successfully using fallback approach");
        return ok_status();
    }
    print_and_log("❌ Fallback approach also failed: " + second.error());
    // The message reads e.g. "Both fast and standard approaches failed: A / B", where A is the
    // first send's error and B the fallback's.
    return make_error("Both fast and standard approaches failed: " + first.error() + " / " + second.error());
}

}  // namespace mirevale::printing
