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
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "allocation_failure.h"
#include "config/log.h"
#include "hostile_images.h"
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
        {"tEXt chunk declaring 2 GB", file_named("text-chunk-2GB.png"), 0, 0,
         "refused: Failed to load image: tEXt: chunk data is too large"},
        {"400 zTXt chunks of 7.8 MB each", file_named("ztxt-400-chunks.png"), 8, 8, all_dots_job(8, 8)},
        {"header of 12000x12000 RGBA", file_named("header-12000x12000-rgba.png"), 0, 0, too_large("12000x12000")},
        {"valid 134217728x1 RGBA8 PNG", file_named("valid-134217728x1-rgba8.png"), 0, 0, too_large("134217728x1")},
        // Fits as pixels (100 MB), not with its job of one command per row (900 MB).
        {"1x100000000 gray PNG on the bitmap path", png(1, 100000000, 8, 0), 0, 0, too_large("1x100000000")},
        // Qt's 32-bit image, our copy, the job; and Qt's backing store when the frame restores.
        {"GIF 8000x8000", file_named("gif-8000x8000.gif"), 8000, 8000, all_dots_job(8000, 8000)},
        {"GIF 8000x8000 restoring its frame", file_named("gif-8000x8000-restoring.gif"), 0, 0, too_large("8000x8000")},
        {"GIF 8200x8200", testing::gif_claiming(8200, 8200), 0, 0, too_large("8200x8200")},
        {"JPEG 12000x12000", file_named("jpeg-12000x12000.jpg"), 12000, 12000,
         "printed " + std::to_string(20 + 12000ull * (8 + 1500))},
        {"JPEG 14000x14000", testing::jpeg_claiming(14000, 14000, false), 0, 0, too_large("14000x14000")},
        // Its coefficients for the whole image come on top of the rows.
        {"progressive JPEG 8000x8000", file_named("jpeg-8000x8000-progressive.jpg"), 8000, 8000,
         "printed " + std::to_string(20 + 8000ull * (8 + 1000))},
        {"progressive JPEG 10000x10000", testing::jpeg_claiming(10000, 10000, true), 0, 0, too_large("10000x10000")},
        {"gray JPEG 4000x4000", testing::jpeg_claiming(4000, 4000, false, true), 4000, 4000,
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
        {"GIF 6000x6000", testing::gif_claiming(6000, 6000), "printed " + std::to_string(8 + 8 * 22 + 512 * 64)},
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
