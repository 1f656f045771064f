// Every image within its memory bound: small hostile files, each printed in
// a child process of its own. In the plain build the child runs under an
// address-space limit 600 MB above what it has mapped when it starts, so a
// decode that holds more than it counted dies there instead of passing. The
// sanitizer build cannot run under such a limit (its shadow memory alone
// passes it): there the same children run without it and the outcomes and
// texts are checked all the same.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "allocation_failure.h"
#include "config/log.h"
#include "hostile_images.h"
#include "printing/cancel.h"
#include "printing/fast80.h"
#include "printing/image.h"
#include "printing/image_print.h"
#include "printing/raster.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimited = false;
#else
constexpr bool kAddressSpaceLimited = true;
#endif

constexpr std::uint64_t kChildHeadroomBytes = 600ull * 1000 * 1000;
constexpr rlim_t kChildCpuSeconds = 60;

long vm_size_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

struct ChildOutcome {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string text;
};

// Runs `body` in a forked child and returns what it wrote back. The child
// never returns into the test runner: it leaves with _exit.
ChildOutcome run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (kAddressSpaceLimited) {
            const rlim_t limit = rlim_t(vm_size_kib()) * 1024 + kChildHeadroomBytes;
            const rlimit rl{limit, limit};
            if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(5);
        }
        // No file may keep a decode busy for long, in this process or its decoder's.
        const rlimit cpu{kChildCpuSeconds, kChildCpuSeconds};
        if (setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(5);
        std::string text;
        int code = 0;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
            code = 3;
        }
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        close(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) outcome.text.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exited = WIFEXITED(status);
    outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// One job per row: the framing and every row's command header, whatever the dots.
bool bitmap_framing_holds(const std::vector<std::uint8_t>& job, std::uint32_t width, std::uint32_t height) {
    const std::size_t per_row = (std::size_t(width) + 7) / 8;
    if (job.size() != 20 + std::size_t(height) * (8 + per_row)) return false;
    const std::vector<std::uint8_t> head{0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1B, 0x6C, 0x00, 0x1B, 0x51, 0x00, 0x0A, 0x0A, 0x0A};
    if (!std::equal(head.begin(), head.end(), job.begin())) return false;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = job.data() + 14 + y * (8 + per_row);
        const std::uint8_t want[] = {0x1D, 0x76, 0x30, 0x00, std::uint8_t(per_row % 256), std::uint8_t(per_row / 256), 1, 0};
        if (std::memcmp(row, want, sizeof want) != 0) return false;
    }
    return true;
}

// The thermal Base64 path into a sender that keeps no copy: the outcome as
// "refused: {error}" or "printed {bytes} {digest}".
std::string print_thermal(const std::vector<std::uint8_t>& file, std::uint32_t width, std::uint32_t height) {
    std::string sent;
    const Status status = print_image_to_thermal_printer_with(
        "POS80", testing::to_base64(file), [&](const std::string&, const std::vector<std::uint8_t>& job) {
            sent = "printed " + std::to_string(job.size()) + " " + std::to_string(fnv1a(job)) +
                   (bitmap_framing_holds(job, width, height) ? "" : " (framing broken)");
            return ok_status();
        });
    return status ? sent : "refused: " + status.error();
}

std::string print_fast80(const std::vector<std::uint8_t>& file) {
    std::string sent;
    const Status status = print_image_to_80mm_fast_printer_with(
        "Kitchen", testing::to_base64(file), [&](const std::string&, const std::vector<std::uint8_t>& job) {
            sent = "printed " + std::to_string(job.size());
            return ok_status();
        });
    return status ? sent : "refused: " + status.error();
}

std::string ends_early() { return "refused: Failed to load image: The image data ends too early"; }

std::uint8_t black(std::uint32_t, std::uint32_t) { return 0; }

std::string too_large(const std::string& size) {
    return "refused: Failed to load image: Image of " + size + " pixels would need more than 512 MiB of memory";
}

// The job of a bitmap whose every dot is printed.
std::string all_dots_job(std::uint32_t width, std::uint32_t height) {
    auto job = convert_image_to_esc_pos(testing::make_gray(width, height, 0));
    return "printed " + std::to_string(job.value().size()) + " " + std::to_string(fnv1a(job.value()));
}

const std::vector<testing::HostileImage>& table_files() {
    static const std::vector<testing::HostileImage> files = testing::hostile_images();
    return files;
}

const std::vector<std::uint8_t>& file_named(const std::string& name) {
    for (const auto& f : table_files()) {
        if (f.name == name) return f.bytes;
    }
    static const std::vector<std::uint8_t> none;
    ADD_FAILURE() << "no file " << name;
    return none;
}

TEST(ImageMemory, HostileFilesAreRefusedOrPrintedWithinTheirBound) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        std::uint32_t width, height;  // of a file that prints
        std::string expected;         // exactly; "printed N" for JPEG (decoders differ in their pixels)
    };
    auto png = [](std::uint32_t w, std::uint32_t h, int depth, int type) {
        auto file = testing::png_header(w, h, depth, type);
        testing::put_png_chunk(file, "IDAT", testing::zlib_of_run(0));
        testing::put_png_chunk(file, "IEND", {});
        return file;
    };
    const std::vector<Case> cases{
        {"tall 1x536870912 gray PNG", file_named("tall-1x536870912-gray.png"), 0, 0, too_large("1x536870912")},
        {"wide 300000000x1000 RGBA16 PNG", file_named("wide-300000000x1000-rgba16.png"), 0, 0,
         too_large("300000000x1000")},
        // Skipped like any text chunk: the file ends inside it.
        {"tEXt chunk declaring 2 GB", file_named("text-chunk-2GB.png"), 0, 0, ends_early()},
        {"400 zTXt chunks of 7.8 MB each", file_named("ztxt-400-chunks.png"), 8, 8, all_dots_job(8, 8)},
        {"header of 12000x12000 RGBA", file_named("header-12000x12000-rgba.png"), 0, 0, too_large("12000x12000")},
        {"valid 134217728x1 RGBA8 PNG", file_named("valid-134217728x1-rgba8.png"), 0, 0, too_large("134217728x1")},
        // Fits as pixels (100 MB), not with its job of one command per row (900 MB).
        {"1x100000000 gray PNG on the bitmap path", png(1, 100000000, 8, 0), 0, 0, too_large("1x100000000")},
        // The frame's indices in the decoder; our copy and the job in the program.
        {"GIF 8000x8000", file_named("gif-8000x8000.gif"), 8000, 8000, all_dots_job(8000, 8000)},
        {"GIF 8000x8000 restoring its frame", file_named("gif-8000x8000-restoring.gif"), 8000, 8000,
         all_dots_job(8000, 8000)},
        // Restoring costs nothing more: only the first frame is drawn, once.
        {"GIF 8200x8200 restoring its frame", testing::gif_claiming(8200, 8200, true), 0, 0, ends_early()},
        {"GIF 8200x8200", testing::gif_of(8200, 8200, 8200, 8200, black), 8200, 8200, all_dots_job(8200, 8200)},
        {"GIF 8000x8000 with one pixel of data", file_named("gif-8000x8000-one-pixel-of-data.gif"), 0, 0, ends_early()},
        // Refused from the screen, before the frame is read.
        {"GIF screen 11585x11585", file_named("gif-screen-11585x11585.gif"), 0, 0, too_large("11585x11585")},
        // The icon's PNG goes through our decoder: its text is skipped, its size read from its header.
        {"ICO holding an 8x8 PNG with 40 zTXt chunks", file_named("ico-png-8x8-40-ztxt.ico"), 8, 8, all_dots_job(8, 8)},
        {"ICO holding an 11585x11585 PNG", file_named("ico-png-11585x11585.ico"), 0, 0, too_large("11585x11585")},
        // Its one strip of 64 samples a pixel would take a gigabyte: refused
        // from the header, before libtiff reads it.
        {"TIFF of 64 samples a pixel", file_named("tiff-64-samples-4000x4000.tif"), 0, 0, too_large("4000x4000")},
        // Its canvas, libwebp's picture of its frame and the rows and job in
        // the program: refused from its header.
        {"animated lossless WebP 8000x8000", file_named("webp-animated-lossless-8000x8000.webp"), 0, 0, too_large("8000x8000")},
        {"animated lossless WebP 3000x3000", testing::webp_animated_lossless(3000, 3000), 3000, 3000, all_dots_job(3000, 3000)},
        {"progressive JPEG with 20000 empty scans", file_named("jpeg-12000x12000-gray-20000-empty-scans.jpg"), 0, 0,
         ends_early()},
        {"JPEG 12000x12000", file_named("jpeg-12000x12000.jpg"), 12000, 12000,
         "printed " + std::to_string(20 + 12000ull * (8 + 1500))},
        {"JPEG 14000x14000", testing::jpeg_claiming(14000, 14000, false), 0, 0, too_large("14000x14000")},
        // Its coefficients for the whole image come on top of the rows.
        {"progressive JPEG 8000x8000", file_named("jpeg-8000x8000-progressive.jpg"), 8000, 8000,
         "printed " + std::to_string(20 + 8000ull * (8 + 1000))},
        {"progressive JPEG 10000x10000", testing::jpeg_claiming(10000, 10000, true), 0, 0, too_large("10000x10000")},
        {"gray JPEG 4000x4000", testing::jpeg_filled(4000, 4000, 1, 200), 4000, 4000,
         "printed " + std::to_string(20 + 4000ull * (8 + 500))},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.name;
        const ChildOutcome outcome = run_in_child([&] { return print_thermal(c.file, c.width, c.height); });
        EXPECT_TRUE(outcome.exited) << c.name << ": ended by signal " << outcome.signal;
        EXPECT_EQ(outcome.code, 0) << c.name << ": " << outcome.text;
        if (c.expected.rfind("printed ", 0) == 0 && c.expected.find(' ', 8) == std::string::npos) {
            // JPEG: the job's length and framing, not its dots.
            EXPECT_EQ(outcome.text.substr(0, outcome.text.find(' ', 8)), c.expected) << c.name << ": " << outcome.text;
            EXPECT_EQ(outcome.text.find("framing broken"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(outcome.text, c.expected) << c.name;
        }
    }
}

// A little-endian TIFF of width x height, 16-bit RGB in one uncompressed
// strip of `data`: only its header matters.
std::vector<std::uint8_t> tiff_header_of(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    const std::uint32_t entries = 9, after = 8 + 2 + entries * 12 + 4, bits_at = after, data_at = after + 6;
    put16(entries);
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, std::uint32_t value) {
        put16(tag), put16(type), put32(count), type == 3 && count == 1 ? (put16(value), put16(0)) : put32(value);
    };
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    entry(258, 3, 3, bits_at);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, data_at);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, height);
    entry(279, 4, 1, std::uint32_t(data.size()));
    put32(0);
    put16(16), put16(16), put16(16);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Headers whose width x height x bytes a pixel passes 2^64 (or comes near
// it): each is refused by its size on every job the program builds, in the
// decoder and in the program, and never decoded into a buffer that wrapped.
TEST(ImageMemory, SizesThatWouldWrapAreRefusedOnEveryJob) {
    auto ppm = [](const std::string& head, std::size_t sample_bytes) {
        std::string text = head;
        for (int i = 0; i < 48; ++i) text += head[1] == '3' ? "65535 " : "";
        std::vector<std::uint8_t> file(text.begin(), text.end());
        if (head[1] == '6') file.resize(file.size() + sample_bytes, 0);
        return file;
    };
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        std::string size;
        std::string expected = {};  // when not refused by its size
    };
    const std::vector<Case> cases{
        // Eight bytes a pixel (16-bit colour): 2^64 bytes.
        {"PPM text 2147483648x1073741824 16-bit", ppm("P3 2147483648 1073741824 65535\n", 0), "2147483648x1073741824"},
        {"PPM 2147483648x1073741824 8-bit", ppm("P6 2147483648 1073741824 255\n", 4096), "2147483648x1073741824"},
        // libtiff cannot size its strip (the product passes 64 bits) and refuses the directory itself.
        {"TIFF 2147483648x1073741824 16-bit RGB", tiff_header_of(2147483648u, 1073741824u, std::vector<std::uint8_t>(4096)),
         "", "refused: Failed to load image: The image could not be decoded"},
        {"TIFF 2147483648x1 16-bit RGB", tiff_header_of(2147483648u, 1, std::vector<std::uint8_t>(4096)), "2147483648x1"},
        {"BMP 2147483647x1073741824 32-bit with alpha",
         testing::bmp_built(2147483647u, 1073741824, 32, 6, {}, std::vector<std::uint8_t>(4096), 40, 0,
                            {0xFF0000, 0xFF00, 0xFF, 0xFF000000u}),
         "2147483647x1073741824"},
        // The largest headers these formats hold (a lossless WebP frame is at most 16384 pixels a side).
        {"GIF screen 65535x65535", testing::gif_claiming(65535, 65535), "65535x65535"},
        {"WebP 16384x16384", testing::webp_animated_lossless(16384, 16384), "16384x16384"},
    };
    for (const Case& c : cases) {
        const std::vector<std::pair<std::string, std::function<std::string()>>> roads{
            {"decoded alone",
             [&] {
                 auto d = decode_image(c.file, ImageJob::none);
                 return d.ok() ? std::string("decoded") : "refused: Failed to load image: " + d.error();
             }},
            {"one raster command per row", [&] { return print_thermal(c.file, 0, 0); }},
            {"512 dots, line by line",
             [&] {
                 std::string sent;
                 const Status status = print_image_to_80mm_fast_printer_with(
                     "POS80", testing::to_base64(c.file), [&](const std::string&, const std::vector<std::uint8_t>& job) {
                         sent = "printed " + std::to_string(job.size());
                         return ok_status();
                     });
                 return status ? sent : "refused: " + status.error();
             }},
            {"512 dots, banded", [&] { return print_fast80(c.file); }},
        };
        for (const auto& [road, run] : roads) {
            const ChildOutcome outcome = run_in_child(run);
            EXPECT_TRUE(outcome.exited) << c.name << ", " << road << ": ended by signal " << outcome.signal;
            EXPECT_EQ(outcome.text, c.expected.empty() ? too_large(c.size) : c.expected) << c.name << ", " << road;
        }
    }
}

// The first `keep` bytes of `file`.
std::vector<std::uint8_t> cut(const std::vector<std::uint8_t>& file, std::size_t keep) {
    return {file.begin(), file.begin() + std::ptrdiff_t(std::min(keep, file.size()))};
}

// A JPEG's bytes up to the end of its first scan header: a header with no data.
std::vector<std::uint8_t> jpeg_without_data(const std::vector<std::uint8_t>& file) {
    for (std::size_t i = 2; i + 3 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xDA) return cut(file, i + 2 + (std::size_t(file[i + 2]) << 8 | file[i + 3]));
    }
    return {};
}

Rgba8 shade(std::uint32_t x, std::uint32_t y) { return (x / 8 + y / 8) % 2 == 0 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255}; }

TEST(ImageMemory, WhatTheFileDoesNotHoldIsNeverPrinted) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        std::string expected;  // exactly; "printed N" for JPEG
        std::uint32_t width = 24, height = 16;  // of a file that prints whole
    };
    const auto jpeg = testing::jpeg_of(200, 200, 1, std::vector<std::uint8_t>(200 * 200, 90));
    const auto gif = testing::gif_of(96, 120, 96, 120, [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x + y) % 2); });
    const auto bmp = testing::encode_file(testing::make_rgba(96, 120, shade), "bmp");
    // File and info headers of an 8-bit RLE bitmap of 96 x 120, two colours, and no data at all.
    const std::vector<std::uint8_t> rle_bmp{'B', 'M', 64, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0,
                                            40, 0, 0, 0, 96, 0, 0, 0, 120, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 255, 255, 255, 0, 0, 0};
    // The same headers with RLE data: runs of index 0 (black), end of line, end of bitmap.
    auto rle_bmp_of = [&](const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> file(rle_bmp.begin(), rle_bmp.begin() + 62);
        file.insert(file.end(), data.begin(), data.end());
        return file;
    };
    std::vector<std::uint8_t> all_rows;
    for (int y = 0; y < 120; ++y) all_rows.insert(all_rows.end(), {96, 0, 0, 0});
    all_rows.insert(all_rows.end(), {0, 1});
    const auto progressive = testing::jpeg_filled(64, 64, 1, 200, true);
    const std::vector<Case> cases{
        {"JPEG cut at half", cut(jpeg, jpeg.size() / 2), ends_early()},
        {"JPEG cut after its first marker", cut(jpeg, 4), ends_early()},
        {"JPEG cut inside its quantisation table", cut(jpeg, 30), ends_early()},
        {"JPEG cut inside its frame header", cut(jpeg, jpeg_without_data(jpeg).size() - 20), ends_early()},
        {"JPEG header of 20000x20000 with no data", jpeg_without_data(testing::jpeg_claiming(20000, 20000, false, true)),
         ends_early()},
        {"JPEG whose scan stops at its end marker", testing::jpeg_claiming(4000, 4000, false, true), ends_early()},
        {"progressive JPEG of 600 scans", testing::jpeg_repeating_last_scan(progressive, 600),
         "refused: Failed to load image: The image has more than 500 scans"},
        {"progressive JPEG of 400 scans", testing::jpeg_repeating_last_scan(progressive, 390),
         "printed " + std::to_string(20 + 64 * (8 + 8))},
        {"whole JPEG", jpeg, "printed " + std::to_string(20 + 200 * (8 + 25))},
        {"GIF cut at half", cut(gif, gif.size() / 2), ends_early()},
        {"GIF whose pixel data ends early", testing::gif_claiming(96, 120), ends_early()},
        {"GIF header alone", cut(gif, 13), ends_early()},
        {"BMP cut at half", cut(bmp, bmp.size() / 2), ends_early()},
        {"RLE BMP with no data", rle_bmp, ends_early()},
        {"RLE BMP ending its bitmap after 2 of 120 rows", rle_bmp_of({2, 0, 0, 0, 2, 1, 0, 1}), ends_early()},
        {"RLE BMP of all its rows", rle_bmp_of(all_rows), all_dots_job(96, 120), 96, 120},
        // A frame taller than its screen: the screen is what prints, all of it written.
        {"GIF frame 24x64528 on a 24x16 screen", testing::gif_of(24, 16, 24, 64528, black), all_dots_job(24, 16)},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.name;
        const ChildOutcome outcome = run_in_child([&] { return print_thermal(c.file, c.width, c.height); });
        EXPECT_TRUE(outcome.exited) << c.name << ": ended by signal " << outcome.signal;
        EXPECT_EQ(outcome.code, 0) << c.name << ": " << outcome.text;
        const bool length_only = c.expected.rfind("printed ", 0) == 0 && c.expected.find(' ', 8) == std::string::npos;
        EXPECT_EQ(length_only ? outcome.text.substr(0, outcome.text.find(' ', 8)) : outcome.text, c.expected) << c.name;
    }
    // The same files whole print all their rows.
    auto whole = [](const std::vector<std::uint8_t>& file) { return decode_image(file); };
    for (const auto* file : {&gif, &bmp}) {
        auto decoded = whole(*file);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded.value().height, 120u);
    }
}

// Samples that vary in every block, so a missing scan or row shows.
std::vector<std::uint8_t> varied_samples(std::uint32_t width, std::uint32_t height, int components) {
    std::vector<std::uint8_t> out(std::size_t(width) * height * std::size_t(components));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t((i * 2654435761u) >> 13);
    return out;
}

// The offset of the last start-of-scan marker.
std::size_t last_scan_start(const std::vector<std::uint8_t>& file) {
    std::size_t at = 0;
    for (std::size_t i = 2; i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xDA) at = i;
    }
    return at;
}

TEST(ImageMemory, AJpegWithEveryRowButNoEndMarkerPrints) {
    // libjpeg reads ahead of what it decodes: without the end marker it
    // reaches the end of the file while every row is still there.
    struct Case {
        std::string name;
        std::vector<std::uint8_t> whole;
    };
    const std::vector<Case> cases{
        {"baseline gray", testing::jpeg_of(200, 120, 1, varied_samples(200, 120, 1))},
        {"baseline colour", testing::jpeg_of(200, 120, 3, varied_samples(200, 120, 3))},
        {"progressive colour", testing::jpeg_of(200, 120, 3, varied_samples(200, 120, 3), true)},
        {"progressive gray", testing::jpeg_of(200, 120, 1, varied_samples(200, 120, 1), true)},
    };
    for (const Case& c : cases) {
        ASSERT_GT(c.whole.size(), 2u) << c.name;
        ASSERT_EQ(c.whole[c.whole.size() - 2], 0xFF) << c.name;
        ASSERT_EQ(c.whole[c.whole.size() - 1], 0xD9) << c.name;
        auto whole = decode_image(c.whole);
        ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error();
        auto unmarked = decode_image(cut(c.whole, c.whole.size() - 2));
        ASSERT_TRUE(unmarked.ok()) << c.name << ": " << unmarked.error();
        EXPECT_EQ(unmarked.value().data, whole.value().data) << c.name;
        // Rows or scans missing are still refused: cut inside the last scan's
        // data, or before the last scan of a progressive file.
        auto short_rows = decode_image(cut(c.whole, c.whole.size() - 200));
        ASSERT_FALSE(short_rows.ok()) << c.name;
        EXPECT_EQ(short_rows.error(), kDataEndsEarlyText) << c.name;
        if (c.name.rfind("progressive", 0) == 0) {
            auto short_scans = decode_image(cut(c.whole, last_scan_start(c.whole)));
            ASSERT_FALSE(short_scans.ok()) << c.name;
            EXPECT_EQ(short_scans.error(), kDataEndsEarlyText) << c.name;
        }
    }
}

TEST(ImageMemory, LargeAncillaryPngChunksAreSkippedNotRefused) {
    // A 2 x 1 gray image, plain and wrapped in one large chunk before its data.
    auto build = [](const char* type, std::size_t size) {
        auto file = testing::png_header(2, 1, 8, 0);
        if (type != nullptr) {
            std::vector<std::uint8_t> data(size, 'x');
            if (std::string(type) == "iCCP") {
                const std::vector<std::uint8_t> head{'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
                std::copy(head.begin(), head.end(), data.begin());
            }
            testing::put_png_chunk(file, type, data);
        }
        std::vector<std::uint8_t> raw{0, 0, 255};
        std::vector<std::uint8_t> packed(64);
        uLongf packed_size = packed.size();
        compress(packed.data(), &packed_size, raw.data(), raw.size());
        packed.resize(packed_size);
        testing::put_png_chunk(file, "IDAT", packed);
        testing::put_png_chunk(file, "IEND", {});
        return file;
    };
    const auto plain = decode_image(build(nullptr, 0));
    ASSERT_TRUE(plain.ok()) << plain.error();
    struct Case {
        const char* type;
        std::size_t size;
    };
    const std::vector<Case> cases{
        {"iCCP", 1536 * 1024},       // an ICC profile of 1.5 MiB
        {"iTXt", 1200 * 1000},       // XMP text of 1.2 MB
        {"prIv", 1024 * 1024 + 1},   // a private chunk just over 1 MiB
        {"zTXt", 64 * 1024 * 1024},  // and far more
    };
    for (const Case& c : cases) {
        const auto file = build(c.type, c.size);
        const ChildOutcome outcome = run_in_child([&] {
            auto decoded = decode_image(file);
            if (!decoded) return "refused: " + decoded.error();
            return std::string(decoded.value().data == plain.value().data ? "same pixels" : "other pixels");
        });
        EXPECT_EQ(outcome.text, "same pixels") << c.type;
    }
}

// The Base64 paths hold their text while the image decodes, and the bound
// counts it. A 16384 x 24576 gray PNG needs 384 MiB for its rows; with
// libpng's row buffers and the job that leaves about 79 MiB of the bound
// (one raster command per row) or 127 MiB (the 512-dot jobs). A small file
// fits as Base64; one carrying a 100 MiB private chunk is 133 MiB of text and
// does not. The data stops after one row, so a decode that passes the size
// check says so (libpng's words) instead of printing.
TEST(ImageMemory, TheBase64TextCountsInTheBound) {
    auto build = [](std::size_t chunk) {
        auto file = testing::png_header(16384, 24576, 8, 0);
        if (chunk > 0) testing::put_png_chunk(file, "prIv", std::vector<std::uint8_t>(chunk, 'x'));
        std::vector<std::uint8_t> raw(1 + 16384, 0);
        std::vector<std::uint8_t> packed(compressBound(uLong(raw.size())));
        uLongf packed_size = packed.size();
        compress(packed.data(), &packed_size, raw.data(), raw.size());
        packed.resize(packed_size);
        testing::put_png_chunk(file, "IDAT", packed);
        testing::put_png_chunk(file, "IEND", {});
        return file;
    };
    const std::string refused = too_large("16384x24576");
    const std::string passed = "refused: Failed to load image: Not enough image data";
    struct Case {
        const char* name;
        std::size_t chunk;
        std::function<std::string(const std::vector<std::uint8_t>&)> run;
        std::string expected;
    };
    auto decode_alone = [](const std::vector<std::uint8_t>& file) {
        auto decoded = decode_image(file, ImageJob::narrowed);
        return decoded ? std::string("decoded") : "refused: Failed to load image: " + decoded.error();
    };
    auto thermal = [](const std::vector<std::uint8_t>& file) { return print_thermal(file, 16384, 24576); };
    const std::vector<Case> cases{
        {"fast 80 mm, small file", 0, print_fast80, passed},
        {"fast 80 mm, 100 MiB chunk", 100u << 20, print_fast80, refused},
        {"thermal, small file", 0, thermal, passed},
        {"thermal, 100 MiB chunk", 100u << 20, thermal, refused},
        {"the same file decoded without its text", 100u << 20, decode_alone, passed},
    };
    // Built here, so that each child's headroom is all for the decode.
    const std::vector<std::uint8_t> small = build(0);
    const std::vector<std::uint8_t> large = build(100u << 20);
    for (const Case& c : cases) {
        const ChildOutcome outcome = run_in_child([&] { return c.run(c.chunk == 0 ? small : large); });
        EXPECT_TRUE(outcome.exited) << c.name << ": ended by signal " << outcome.signal;
        EXPECT_EQ(outcome.text, c.expected) << c.name;
    }
}

TEST(ImageMemory, ADecodeEndsWithItsStep) {
    // Qt's decoder needs a while for 64 million pixels: the step's limit
    // (here 100 ms away) or its cancel ends the decoder process first.
    const auto& file = file_named("gif-8000x8000.gif");
    {
        StepControl step(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        StepScope scope(&step);
        auto decoded = decode_image(file);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), "The image took too long to decode");
    }
    {
        std::atomic<bool> cancel{false};
        CancelScope scope(&cancel);
        std::thread raise([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = true;
        });
        auto decoded = decode_image(file);
        raise.join();
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), kCancelledText);
    }
    // The decoder was ended and reaped: this process has no child left.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The decoders in this process look at the cancel as they go.
    std::atomic<bool> cancelled{true};
    CancelScope scope(&cancelled);
    for (const char* format : {"png", "jpeg"}) {
        const auto small = testing::encode_file(testing::make_rgba(64, 128, shade), format);
        auto decoded = decode_image(small);
        ASSERT_FALSE(decoded.ok()) << format;
        EXPECT_EQ(decoded.error(), kCancelledText) << format;
    }
}

TEST(ImageMemory, TheNarrowedPathCountsItsOwnJob) {
    // The 512-dot jobs are small whatever the image: what decides is the
    // decode itself.
    struct Case {
        std::string name;
        std::vector<std::uint8_t> file;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"tall 1x536870912 gray PNG", file_named("tall-1x536870912-gray.png"),
         "refused: Failed to load image: Image of 1x536870912 pixels would need more than 512 MiB of memory"},
        {"GIF 6000x6000", testing::gif_of(6000, 6000, 6000, 6000, black), "printed " + std::to_string(8 + 8 * 22 + 512 * 64)},
    };
    for (const Case& c : cases) {
        const ChildOutcome outcome = run_in_child([&] {
            set_pause_hook(nullptr);
            return print_fast80(c.file);
        });
        EXPECT_TRUE(outcome.exited) << c.name << ": ended by signal " << outcome.signal;
        EXPECT_EQ(outcome.text, c.expected) << c.name;
    }
}

TEST(ImageMemory, JobSizesFollowTheEncoders) {
    struct Case {
        ImageJob job;
        std::uint32_t width, height;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases{
        {ImageJob::none, 4000, 4000, 0},
        {ImageJob::bitmap, 0, 10, 2},
        {ImageJob::bitmap, 1, 1, 29},
        {ImageJob::bitmap, 9, 2, 20 + 2 * 10},
        {ImageJob::bitmap, 1, 536870912, 20 + 536870912ull * 9},
        {ImageJob::narrowed, 7, 100, 14},                      // nothing left to print
        {ImageJob::narrowed, 600, 100, 14 + 85 * (8 + 64)},    // line by line is the longer one
        {ImageJob::narrowed, 384, 30, 14 + 30 * (8 + 48)},
        {ImageJob::narrowed, 1, 536870912, 14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(job_bytes(c.job, c.width, c.height), c.bytes) << int(c.job) << " " << c.width << "x" << c.height;
    }
    // The same file: refused where its job does not fit, decoded alone.
    auto file = testing::png_header(1, 100000000, 8, 0);
    testing::put_png_chunk(file, "IDAT", testing::zlib_of_run(0));
    testing::put_png_chunk(file, "IEND", {});
    EXPECT_EQ(decode_image(file, ImageJob::bitmap).error(),
              "Image of 1x100000000 pixels would need more than 512 MiB of memory");
    EXPECT_EQ(decode_image(file, ImageJob::narrowed).error().find("512 MiB"), std::string::npos);
    EXPECT_EQ(decode_image(file).error().find("512 MiB"), std::string::npos);
}

TEST(ImageMemory, AncillaryChunksAreSkippedAndTransparencyKept) {
    // A 2 x 1 palette image with tRNS, wrapped in text, an ICC profile, a
    // suggested palette and a chunk of no known kind: the pixels are the same
    // as without them.
    auto build = [](bool extras) {
        auto file = testing::png_header(2, 1, 8, 3);
        auto text = [](const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); };
        if (extras) {
            testing::put_png_chunk(file, "tEXt", text("Comment\0hello"));
            std::vector<std::uint8_t> icc = text("profile");
            icc.push_back(0);
            icc.push_back(0);
            const auto packed = testing::zlib_of_run(4096);
            icc.insert(icc.end(), packed.begin(), packed.end());
            testing::put_png_chunk(file, "iCCP", icc);
            testing::put_png_chunk(file, "sPLT", text("x"));
            testing::put_png_chunk(file, "meMe", text("anything"));
        }
        testing::put_png_chunk(file, "PLTE", {0, 0, 0, 255, 255, 255});
        testing::put_png_chunk(file, "tRNS", {0});
        // One row: filter 0, then indices 0 and 1.
        std::vector<std::uint8_t> raw{0, 0, 1};
        std::vector<std::uint8_t> packed(64);
        uLongf size = packed.size();
        compress(packed.data(), &size, raw.data(), raw.size());
        packed.resize(size);
        testing::put_png_chunk(file, "IDAT", packed);
        testing::put_png_chunk(file, "IEND", {});
        return file;
    };
    auto plain = decode_image(build(false));
    auto wrapped = decode_image(build(true));
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_TRUE(wrapped.ok()) << wrapped.error();
    EXPECT_EQ(wrapped.value().layout, PixelLayout::rgba8);
    EXPECT_EQ(wrapped.value().data, (PixelBuffer{0, 0, 0, 0, 255, 255, 255, 255}));
    EXPECT_EQ(plain.value().data, wrapped.value().data);
}

// Bytes the allocator holds for the program (plain build only).
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(ImageMemory, OutOfMemoryReleasesEverythingTheDecoderHeld) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
    };
    const auto rgba = testing::make_rgba(600, 400, [](std::uint32_t x, std::uint32_t y) {
        return Rgba8{std::uint8_t(x), std::uint8_t(y), 7, 200};
    });
    const std::vector<Case> cases{
        {"PNG", testing::encode_file(rgba, "png")},
        {"JPEG", testing::encode_file(rgba, "jpeg")},
        {"BMP", testing::encode_file(rgba, "bmp")},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.file.empty()) << c.name;
        auto fail_once = [&] {
            testing::FailAllocationsFrom fail(256 * 1024);
            auto decoded = decode_image(c.file);
            EXPECT_FALSE(decoded.ok()) << c.name;
            if (!decoded.ok()) {
                EXPECT_EQ(decoded.error(), "Out of memory") << c.name;
            }
            EXPECT_GE(testing::FailAllocationsFrom::failures(), 1u) << c.name;
        };
        // Once for every lazy first-use allocation (Qt keeps a few), then counted.
        ASSERT_TRUE(decode_image(c.file).ok()) << c.name;
        fail_once();
        const std::size_t before = heap_in_use();
        fail_once();
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << c.name << ": the decoder's memory leaked";
        (void)before;
#else
        EXPECT_EQ(heap_in_use(), before) << c.name << ": the decoder's memory was not released";
#endif
        // And the next decode of the same file works.
        auto again = decode_image(c.file);
        ASSERT_TRUE(again.ok()) << c.name << ": " << again.error();
        EXPECT_EQ(again.value().width, 600u) << c.name;
    }
}

}  // namespace
}  // namespace mirevale::printing
