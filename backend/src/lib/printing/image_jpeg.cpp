#include "printing/image_jpeg.h"
#include "printing/image_readers.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

// jpeglib.h expects FILE and size_t to be declared before it.
#include <jpeglib.h>
// JWRN_JPEG_EOF and JWRN_HIT_MARKER, the warnings for data that ends early.
#include <jerror.h>

#include "printing/cancel.h"

namespace mirevale::printing {

namespace {

struct JpegRead;

// What libjpeg hands back to its callbacks: its error manager first, then the
// way to our state.
struct ErrorManager {
    jpeg_error_mgr mgr;
    JpegRead* read;
};

// Everything that outlives a longjmp out of libjpeg lives here, outside the
// frame that calls setjmp, so no C++ destructor is skipped.
// The file in memory, as libjpeg's jpeg_mem_src gives it, except that the end
// of the file is only noted: libjpeg reads a few bytes ahead of what it
// decodes, so a file whose last marker (EOI) is missing reaches its end
// while every row is still there. Whether data is missing is told by
// libjpeg's decoder itself (JWRN_HIT_MARKER: a scan needed bits past the
// end) and, for a progressive file, by the coefficients it never received.
struct Source {
    jpeg_source_mgr mgr;
    JpegRead* read;
    bool ran_out = false;
};

struct JpegRead {
    ErrorManager errors{{}, this};
    Source source{{}, this};
    std::jmp_buf failed{};
    std::string error;
    ImageJob job = ImageJob::none;
    std::uint64_t held_beside = 0;
    DecodedImage image;
    std::vector<JSAMPLE> cmyk_row;
};

void source_start(j_decompress_ptr) {}
void source_end(j_decompress_ptr) {}

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// The whole file was given at the start: asked for more, the file has ended.
// An end-of-image marker ends what libjpeg reads (as jpeg_mem_src does), but
// without its warning.
boolean source_fill(j_decompress_ptr cinfo) {
    auto* source = reinterpret_cast<Source*>(cinfo->src);
    source->ran_out = true;
    cinfo->src->next_input_byte = kEndOfImage;
    cinfo->src->bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    while (std::size_t(count) > cinfo->src->bytes_in_buffer) {
        count -= long(cinfo->src->bytes_in_buffer);
        source_fill(cinfo);
    }
    cinfo->src->next_input_byte += count;
    cinfo->src->bytes_in_buffer -= std::size_t(count);
}

void use_source(j_decompress_ptr cinfo, Source& source, std::span<const std::uint8_t> bytes) {
    source.mgr.init_source = &source_start;
    source.mgr.fill_input_buffer = &source_fill;
    source.mgr.skip_input_data = &source_skip;
    source.mgr.resync_to_restart = &jpeg_resync_to_restart;
    source.mgr.term_source = &source_end;
    source.mgr.next_input_byte = bytes.data();
    source.mgr.bytes_in_buffer = bytes.size();
    cinfo->src = &source.mgr;
}

// A progressive file that ended without its end marker: every coefficient of
// every component must have come to its last bit, else the file was cut
// between scans and what is missing would print as a blur.
bool every_coefficient_complete(const jpeg_decompress_struct& cinfo) {
    if (cinfo.coef_bits == nullptr) return false;
    for (int c = 0; c < cinfo.num_components; ++c) {
        for (int k = 0; k < DCTSIZE2; ++k) {
            if (cinfo.coef_bits[c][k] != 0) return false;
        }
    }
    return true;
}

JpegRead& state_of(j_common_ptr cinfo) { return *reinterpret_cast<ErrorManager*>(cinfo->err)->read; }

// An error after the file ran out (libjpeg read the end marker put in its
// place, in a header or a scan) is the file ending early, whatever libjpeg
// calls it ("JPEG datastream contains no image", "missing SOS marker").
void on_error(j_common_ptr cinfo) {
    char message[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, message);
    state_of(cinfo).error = state_of(cinfo).source.ran_out ? std::string(kDataEndsEarlyText) : std::string(message);
    std::longjmp(state_of(cinfo).failed, 1);
}

void fail_with(j_common_ptr cinfo, std::string text) {
    state_of(cinfo).error = std::move(text);
    std::longjmp(state_of(cinfo).failed, 1);
}

// A corrupt segment leaves a decodable image; data that ends before the
// last row does not (the file ends, or a scan's data stops at the next
// marker): libjpeg would fill the rest in, and what the file does not hold
// must not be printed. Nothing goes to the terminal.
void on_emit(j_common_ptr cinfo, int level) {
    if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) {
        fail_with(cinfo, kDataEndsEarlyText);
    }
}

// A progressive file may hold any number of scans, each a pass over the whole
// image: past this many (libjpeg-turbo's own suggestion for untrusted files;
// encoders write about ten) the file is refused. Called once per row of
// blocks, so the step's cancel is seen within one row band as well.
constexpr int kScanLimit = 500;

void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kScanLimit) {
        fail_with(cinfo, "The image has more than " + std::to_string(kScanLimit) + " scans");
    }
    if (print_step_cancelled()) fail_with(cinfo, kCancelledText);
}

// Owns libjpeg's structure, so it is released on every way out, an
// exception from our own allocation included.
class JpegReader {
public:
    explicit JpegReader(JpegRead& read) {
        cinfo_.err = jpeg_std_error(&read.errors.mgr);
        read.errors.mgr.error_exit = &on_error;
        read.errors.mgr.emit_message = &on_emit;
        progress_.progress_monitor = &on_progress;
    }
    ~JpegReader() {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;
    jpeg_decompress_struct& cinfo() { return cinfo_; }
    // Creating the structure clears everything but the error manager.
    void mark_created() {
        created_ = true;
        cinfo_.progress = &progress_;
    }

private:
    jpeg_decompress_struct cinfo_{};
    jpeg_progress_mgr progress_{};
    bool created_ = false;
};

// libjpeg's own buffers for one image: the whole image's coefficients when
// the file has several scans (progressive), plus a few rows of blocks per
// component for the inverse transform, upsampling and colour conversion.
std::uint64_t working_bytes(const jpeg_decompress_struct& cinfo) {
    std::uint64_t total = 1 << 20;
    const std::uint64_t rows = std::uint64_t(cinfo.max_v_samp_factor) * DCTSIZE;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        const std::uint64_t blocks_wide = (std::uint64_t(comp.width_in_blocks) + comp.h_samp_factor - 1) /
                                          std::uint64_t(comp.h_samp_factor) * std::uint64_t(comp.h_samp_factor);
        const std::uint64_t blocks_high = (std::uint64_t(comp.height_in_blocks) + comp.v_samp_factor - 1) /
                                          std::uint64_t(comp.v_samp_factor) * std::uint64_t(comp.v_samp_factor);
        if (jpeg_has_multiple_scans(const_cast<jpeg_decompress_struct*>(&cinfo))) {
            total = add_sizes(total, multiply_sizes(multiply_sizes(blocks_wide, blocks_high), sizeof(JBLOCK)));
        }
        // Sample rows of this component (with context rows) and its upsampled rows.
        const std::uint64_t row_samples = multiply_sizes(add_sizes(blocks_wide, 2), DCTSIZE * 4);
        total = add_sizes(total, multiply_sizes(multiply_sizes(row_samples, rows), 3));
    }
    return total;
}

// Returns false with read.error set on any failure. Holds no C++ object of
// its own; our allocation may throw, and the caller's reader is released then.
bool read_jpeg(JpegReader& reader, std::span<const std::uint8_t> bytes, JpegRead& read) {
    jpeg_decompress_struct& cinfo = reader.cinfo();
    if (setjmp(read.failed)) return false;
    jpeg_create_decompress(&cinfo);
    reader.mark_created();
    use_source(&cinfo, read.source, bytes);
    jpeg_read_header(&cinfo, TRUE);

    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    cinfo.out_color_space = gray ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    DecodedImage& image = read.image;
    image.width = cinfo.image_width;
    image.height = cinfo.image_height;
    image.layout = gray ? PixelLayout::gray8 : PixelLayout::rgb8;
    const std::uint64_t channels = gray ? 1 : 3;
    const std::uint64_t held =
        add_sizes(add_sizes(multiply_sizes(multiply_sizes(image.width, image.height), channels),
                            job_bytes(read.job, image.width, image.height)),
                  read.held_beside);
    const std::uint64_t work = working_bytes(cinfo);
    if (add_sizes(held, work) > IMAGE_MEMORY_LIMIT_BYTES) {
        read.error = too_large_text(image.width, image.height);
        return false;
    }
    // A second guard: libjpeg refuses whole-image buffers past what is left.
    cinfo.mem->max_memory_to_use = long(IMAGE_MEMORY_LIMIT_BYTES - held);

    jpeg_start_decompress(&cinfo);
    // A file of several scans was read whole above. One that ended without
    // its end marker was cut between scans unless all of it came: a
    // progressive one says so by its coefficients; a sequential one of
    // several scans cannot, and is refused as before.
    if (read.source.ran_out && jpeg_has_multiple_scans(&cinfo) &&
        !(cinfo.progressive_mode && every_coefficient_complete(cinfo))) {
        read.error = kDataEndsEarlyText;
        return false;
    }
    if (cinfo.output_width != image.width || cinfo.output_height != image.height ||
        cinfo.output_components != (cmyk ? 4 : int(channels))) {
        read.error = "Unexpected JPEG sample layout";
        return false;
    }
    const std::size_t row_bytes = std::size_t(image.width) * channels;
    image.data.resize(row_bytes * image.height);
    fill_unwritten(image.data.data(), image.data.size());
    if (cmyk) read.cmyk_row.resize(std::size_t(image.width) * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        std::uint8_t* out = image.data.data() + row_bytes * cinfo.output_scanline;
        JSAMPROW row = cmyk ? read.cmyk_row.data() : out;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            read.error = kDataEndsEarlyText;
            return false;
        }
        if (!cmyk) continue;
        const JSAMPLE* in = read.cmyk_row.data();
        for (std::uint32_t x = 0; x < image.width; ++x, in += 4, out += 3) {
            const unsigned k = in[3];
            out[0] = std::uint8_t(k * in[0] / 255);
            out[1] = std::uint8_t(k * in[1] / 255);
            out[2] = std::uint8_t(k * in[2] / 255);
        }
    }
    return true;
}

}  // namespace

Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> bytes, ImageJob job, std::uint64_t held_beside) {
    JpegRead read;
    read.job = job;
    read.held_beside = held_beside;
    bool ok = false;
    try {
        JpegReader reader(read);
        ok = read_jpeg(reader, bytes, read);
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
    if (!ok) return make_error(read.error.empty() ? std::string("The image could not be decoded") : read.error);
    return std::move(read.image);
}

}  // namespace mirevale::printing
