// Image jobs on four receipt sizes: the whole path (PNG bytes in memory to
// ESC/POS bytes), the raster step alone (decoded pixels to ESC/POS bytes),
// decoding alone, and a memcpy of the same decoded pixels as the floor. Each
// runs twice: "warm", where the allocator reuses memory the process already
// touched, and "fresh", where every large buffer is a new mapping and each
// page is faulted in on first touch. Without fixing this, glibc's moving mmap
// threshold decides by itself which runs are which, and the numbers of two
// paths differ by the allocator's state rather than by their work.
//
// The streaming encoders' pauses are switched off: they are fixed waits, not
// work. MIREVALE_BENCH_IMAGES=DIR takes receipt-WxH.png files from DIR instead
// of drawing them, so a run can use exactly the files another encoder reads.
//
// Two more modes, each meant for a process of its own (scripts/bench.sh):
//   image_bench --make-png W H FILE   writes a large, mostly white receipt PNG
//   image_bench --make-gif W H FILE   writes a tiny GIF that declares W x H
//   image_bench --make-interlaced-png W H FILE   the receipt PNG, interlaced
//   image_bench --cancel-latency FILE  decodes the PNG seven times, the step's
//                                      cancel raised half-way through each
//                                      interlace pass, and prints how long
//                                      the decode ran on after it
//   image_bench --make-hostile DIR    writes the memory tests' hostile files
//   image_bench --make-formats DIR    writes the 576 x 2000 receipt as PNG,
//                                      JPEG, GIF, 8- and 24-bit BMP, WebP,
//                                      TIFF (LZW), PPM and PBM, and a 256 x 256
//                                      icon, each by its format's usual writer
//   image_bench --decode-files FILE... decodes each file on the program's own
//                                      road (the formats outside PNG and JPEG
//                                      in the decoder process, start included)
//                                      and prints the median of 9 decodes;
//                                      run by two builds on the same files,
//                                      it compares them side by side
//   image_bench --readers-vs-qt       decodes a 3000 x 3000 RGB LZW TIFF, a
//                                      256 x 256 32-bit icon and a 3000 x 3000
//                                      P6 with our readers and with Qt's, in
//                                      this process, and prints the medians
//   image_bench --peak-job FILE       prints the file through the thermal
//                                      Base64 path into a discarding sender and
//                                      reports the process's peak memory, above
//                                      what it held before, beside its bound,
//                                      and the decoder process's own peak (its
//                                      rusage, read by a small wrapper that
//                                      forks it), with the job's SHA-256 and
//                                      share of dots
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <png.h>
#include <unistd.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>

#include <gif_lib.h>
#include <tiffio.h>
#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "hostile_images.h"
#include "printing/cancel.h"
#include "printing/fast80.h"
#include "printing/image.h"
#include "printing/image_decoder_process.h"
#include "printing/image_png.h"
#include "printing/image_print.h"
#include "printing/image_readers.h"
#include "printing/raster.h"

namespace {

using namespace mirevale::printing;

struct Size {
    int width, height;
};
const Size kSizes[] = {{384, 800}, {576, 2000}, {576, 4000}, {1024, 3000}};

std::string size_name(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// Grey level of a receipt at (x, y): white paper, a logo gradient at the top,
// lines of text-like strokes, and a QR-like block near the end.
std::uint8_t receipt_level(int x, int y, int width, int height) {
    const int margin = width / 36;
    if (y < height / 10) return std::uint8_t((x * 255) / width);
    if (y > height * 8 / 10 && y < height * 19 / 20 && x > width / 4 && x < width * 3 / 4) {
        return (((x / 10) ^ (y / 10)) & 1) ? 0 : 255;
    }
    if ((y / 12) % 3 != 2 && ((x / 6 + y / 24) % 5 != 0) && x > margin && x < width - margin) {
        return ((x * 7 + y * 13) % 11 < 6) ? 20 : 255;
    }
    return 255;
}

std::vector<std::uint8_t> drawn_receipt_png(Size s) {
    QImage image(s.width, s.height, QImage::Format_RGB888);
    for (int y = 0; y < s.height; ++y) {
        auto* row = image.scanLine(y);
        for (int x = 0; x < s.width; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = receipt_level(x, y, s.width, s.height);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fixture {
    std::string name;
    std::vector<std::uint8_t> file;
    DecodedImage decoded;
};

std::vector<Fixture>& fixtures() {
    static std::vector<Fixture> all = [] {
        std::vector<Fixture> out;
        const char* dir = std::getenv("MIREVALE_BENCH_IMAGES");
        for (Size s : kSizes) {
            Fixture f;
            f.name = "receipt-" + size_name(s);
            f.file = dir != nullptr ? read_file(std::string(dir) + "/" + f.name + ".png") : drawn_receipt_png(s);
            auto decoded = decode_image(f.file);
            if (!decoded) {
                std::fprintf(stderr, "%s does not decode: %s\n", f.name.c_str(), decoded.error().c_str());
                std::exit(1);
            }
            f.decoded = std::move(decoded.value());
            out.push_back(std::move(f));
        }
        return out;
    }();
    return all;
}

enum class Memory { warm, fresh };

// Warm: large blocks come from the heap and go back to it, so a run reuses
// pages it touched before. Fresh: every block of 64 KiB or more is its own
// mapping, returned on free, so each run faults its pages in anew.
void use_memory(Memory memory) {
    if (memory == Memory::warm) {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    } else {
        mallopt(M_MMAP_THRESHOLD, 64 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    }
    malloc_trim(0);
}

enum class Path { bitmap, banded, line_by_line };
const char* path_name(Path p) { return p == Path::bitmap ? "bitmap" : p == Path::banded ? "banded" : "line"; }

std::size_t encode(Path path, const DecodedImage& image) {
    switch (path) {
        case Path::bitmap: return convert_image_to_esc_pos(image).value().size();
        case Path::banded: {
            std::vector<std::uint8_t> job;
            write_escpos_raster_streaming(image, job);
            return job.size();
        }
        case Path::line_by_line: return build_line_by_line_job(image).size();
    }
    return 0;
}

void whole_path(benchmark::State& state, const Fixture& f, Path path, Memory memory) {
    use_memory(memory);
    for (auto _ : state) {
        auto decoded = decode_image(f.file);
        benchmark::DoNotOptimize(encode(path, decoded.value()));
    }
}

void raster_only(benchmark::State& state, const Fixture& f, Path path, Memory memory) {
    use_memory(memory);
    for (auto _ : state) benchmark::DoNotOptimize(encode(path, f.decoded));
}

void decode_only(benchmark::State& state, const Fixture& f, Memory memory) {
    use_memory(memory);
    for (auto _ : state) benchmark::DoNotOptimize(decode_image(f.file).value().data.data());
}

// The floor for anything that reads every pixel once and writes a buffer.
void pixel_memcpy(benchmark::State& state, const Fixture& f, Memory memory) {
    use_memory(memory);
    const std::size_t size = f.decoded.data.size();
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
        std::memcpy(copy.get(), f.decoded.data.data(), size);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
}

void register_all() {
    for (const Fixture& f : fixtures()) {
        for (Memory memory : {Memory::warm, Memory::fresh}) {
            const std::string suffix = "/" + f.name + (memory == Memory::warm ? "/warm" : "/fresh");
            auto add = [](const std::string& name, auto fn) {
                benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
            };
            for (Path path : {Path::bitmap, Path::banded, Path::line_by_line}) {
                add(std::string("whole/") + path_name(path) + suffix,
                    [&f, path, memory](benchmark::State& s) { whole_path(s, f, path, memory); });
                add(std::string("raster/") + path_name(path) + suffix,
                    [&f, path, memory](benchmark::State& s) { raster_only(s, f, path, memory); });
            }
            add("decode" + suffix, [&f, memory](benchmark::State& s) { decode_only(s, f, memory); });
            add("memcpy" + suffix, [&f, memory](benchmark::State& s) { pixel_memcpy(s, f, memory); });
        }
    }
}

// Keeps every run's real time per iteration (ms) by name for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                std::string name = run.benchmark_name();
                const std::string suffix = "/real_time";
                if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
                ms[name] = run.GetAdjustedRealTime();  // in the runs' unit, ms
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_summary(std::ostream& out, const std::map<std::string, double>& ms) {
    auto at = [&](const std::string& name) {
        const auto it = ms.find(name);
        return it == ms.end() ? 0.0 : it->second;
    };
    char line[256];
    out << "\nSummary (ms; the thermal bitmap path unless named; ratios within this run)\n";
    std::snprintf(line, sizeof line, "%-20s %8s %8s %8s %8s %8s %8s %9s %9s %9s\n", "image", "whole", "whole", "raster",
                  "raster", "decode", "memcpy", "raster/", "fresh/", "banded");
    out << line;
    std::snprintf(line, sizeof line, "%-20s %8s %8s %8s %8s %8s %8s %9s %9s %9s\n", "", "warm", "fresh", "warm", "fresh",
                  "warm", "warm", "memcpy", "warm", "raster");
    out << line;
    for (const Fixture& f : fixtures()) {
        const std::string n = f.name;
        const double whole_w = at("whole/bitmap/" + n + "/warm"), whole_f = at("whole/bitmap/" + n + "/fresh");
        const double raster_w = at("raster/bitmap/" + n + "/warm"), raster_f = at("raster/bitmap/" + n + "/fresh");
        const double copy = at("memcpy/" + n + "/warm");
        std::snprintf(line, sizeof line, "%-20s %8.2f %8.2f %8.3f %8.3f %8.2f %8.3f %9.2f %9.2f %9.3f\n", n.c_str(), whole_w,
                      whole_f, raster_w, raster_f, at("decode/" + n + "/warm"), copy, copy > 0 ? raster_w / copy : 0.0,
                      whole_w > 0 ? whole_f / whole_w : 0.0, at("raster/banded/" + n + "/warm"));
        out << line;
    }
}

// --- single-purpose modes -------------------------------------------------

// Row by row, so writing a huge image needs one row of memory.
bool write_large_png_rows(png_structp png, png_infop info, int width, int height, std::FILE* file, std::vector<png_byte>& row,
                          bool interlaced) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, file, [](png_structp p, png_bytep d, png_size_t n) { std::fwrite(d, 1, n, static_cast<std::FILE*>(png_get_io_ptr(p))); }, nullptr);
    png_set_IHDR(png, info, std::uint32_t(width), std::uint32_t(height), 8, PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    for (int i = 0; i < passes * height; ++i) {
        const int y = i % height;
        // Mostly paper: a thin band of strokes every 200 rows.
        for (int x = 0; x < width; ++x) {
            const std::uint8_t v = (y % 200 < 12) ? receipt_level(x, y, width, height) : 255;
            row[std::size_t(x) * 3] = row[std::size_t(x) * 3 + 1] = row[std::size_t(x) * 3 + 2] = v;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

int make_png(int width, int height, const char* path, bool interlaced) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return 1;
    std::vector<png_byte> row(std::size_t(width) * 3);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = write_large_png_rows(png, info, width, height, file, row, interlaced);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return ok ? 0 : 1;
}

// A GIF whose screen and only frame declare width x height, with one byte of
// image data: the whole file is a few dozen bytes.
int make_gif(int width, int height, const char* path) {
    const std::uint8_t w0 = std::uint8_t(width), w1 = std::uint8_t(width >> 8);
    const std::uint8_t h0 = std::uint8_t(height), h1 = std::uint8_t(height >> 8);
    const std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', w0, w1, h0, h1, 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
                                        0x2C, 0, 0, 0, 0, w0, w1, h0, h1, 0, 2, 2, 0x44, 0x01, 0, 0x3B};
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return 1;
    std::fwrite(gif.data(), 1, gif.size(), file);
    std::fclose(file);
    return 0;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// The share of dots the job's raster commands (GS v 0) set, in percent: with
// its SHA-256, two runs or two builds can be compared.
double dot_share(const std::vector<std::uint8_t>& job) {
    std::uint64_t dots = 0, bits = 0;
    std::size_t i = 0;
    while (i + 8 <= job.size()) {
        if (job[i] != 0x1D || job[i + 1] != 0x76 || job[i + 2] != 0x30) {
            ++i;
            continue;
        }
        const std::size_t size = std::size_t(job[i + 4] | job[i + 5] << 8) * std::size_t(job[i + 6] | job[i + 7] << 8);
        const std::size_t end = std::min(job.size(), i + 8 + size);
        for (std::size_t k = i + 8; k < end; ++k) dots += std::uint64_t(__builtin_popcount(job[k]));
        bits += std::uint64_t(end - i - 8) * 8;
        i = end;
    }
    return bits == 0 ? 0.0 : 100.0 * double(dots) / double(bits);
}

// The decoder process's own peak: posix_spawn shares this process's memory
// with the child until its exec, so the child's rusage counts this process's
// peak too. The decoder is run instead through this program in the mode
// below, started afresh (small), which forks the real decoder and reads its
// rusage with wait4: the peak of the decoder's own memory, above the few
// megabytes the small wrapper held when it forked.
constexpr const char* kWrappedDecoderEnv = "MIREVALE_BENCH_WRAPPED_DECODER";
constexpr const char* kDecoderPeakFileEnv = "MIREVALE_BENCH_DECODER_PEAK_FILE";

int run_wrapped_decoder(const char* real, char** argv) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return 127;
    if (child == 0) {
        // Ended with the wrapper: the step's cancel kills the wrapper.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        argv[0] = const_cast<char*>(real);
        execv(real, argv);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    if (const char* out = std::getenv(kDecoderPeakFileEnv)) {
        if (std::FILE* f = std::fopen(out, "a")) {
            std::fprintf(f, "%ld\n", usage.ru_maxrss);
            std::fclose(f);
        }
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

// The largest peak (KiB) the wrapped decoder runs wrote to `file`; -1 when none ran.
long largest_decoder_peak(const std::string& file) {
    std::ifstream in(file);
    long largest = -1;
    for (long kib = 0; in >> kib;) largest = std::max(largest, kib);
    return largest;
}

// An output stream buffer on a file descriptor, written at its current offset.
class FdBuffer : public std::streambuf {
public:
    explicit FdBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
    ~FdBuffer() override {
        sync();
        close(fd_);
    }
    FdBuffer(const FdBuffer&) = delete;
    FdBuffer& operator=(const FdBuffer&) = delete;

protected:
    int overflow(int c) override {
        if (sync() != 0) return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = char(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        const char* at = pbase();
        while (at < pptr()) {
            const ssize_t n = write(fd_, at, std::size_t(pptr() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            at += n;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return 0;
    }

private:
    int fd_;
    char buffer_[4096];
};

int peak_job(const char* path) {
    // The decoder through the wrapper above, unless one is already chosen.
    char self[PATH_MAX + 1] = {};
    const ssize_t self_len = readlink("/proc/self/exe", self, PATH_MAX);
    const std::string peak_file = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                                  "/image_bench_decoder_peak_" + std::to_string(getpid());
    std::remove(peak_file.c_str());
    if (self_len > 0) {
        setenv(kWrappedDecoderEnv, mirevale::printing::image_decoder_program().c_str(), 1);
        setenv(kDecoderPeakFileEnv, peak_file.c_str(), 1);
        setenv("MIREVALE_IMAGE_DECODER", std::string(self, std::size_t(self_len)).c_str(), 1);
    }
    const auto file = read_file(path);
    const QByteArray raw(reinterpret_cast<const char*>(file.data()), qsizetype(file.size()));
    const std::string base64 = raw.toBase64().toStdString();
    const long before = status_kib("VmRSS:");
    std::size_t sent = 0;
    std::string digest = "-";
    double dots = 0.0;
    const auto status = print_image_to_thermal_printer_with(
        "bench", base64, [&](const std::string&, const std::vector<std::uint8_t>& job) {
            sent = job.size();
            digest = QCryptographicHash::hash(QByteArrayView(job.data(), qsizetype(job.size())),
                                              QCryptographicHash::Sha256)
                         .toHex()
                         .toStdString();
            dots = dot_share(job);
            return mirevale::ok_status();
        });
    const long peak = status_kib("VmHWM:");
    // What the decoder process held at most, by its own rusage (0 when the
    // job needed none).
    const long decoder_kib = largest_decoder_peak(peak_file);
    std::remove(peak_file.c_str());
    const double decoder_mb = decoder_kib < 0 ? 0.0 : double(decoder_kib) / 1024.0;
    // The decoders count everything they and the job hold against the limit,
    // so the peak above the start stays under it (plus a few buffers of a
    // fixed size); for reference, the decoded image and the job alone. A
    // refusal is called one from the header only when nothing large was
    // allocated before it.
    const double above_mb = double(peak - before) / 1024.0;
    char parts[160];
    if (status) {
        // Decoded again after the peak was read, for its size.
        const auto decoded = decode_image(file);
        std::snprintf(parts, sizeof parts, "image %.1f MB + job %.1f MB",
                      decoded ? double(decoded.value().data.size()) / 1e6 : 0.0, double(sent) / 1e6);
    } else if (above_mb < 16.0 && decoder_mb < 200.0) {
        std::snprintf(parts, sizeof parts, "refused before any large allocation");
    } else {
        std::snprintf(parts, sizeof parts, "refused after allocating: %.1f MB here, decoder process %.1f MB", above_mb,
                      decoder_mb);
    }
    std::fprintf(stderr,
                 "%s: %zu file bytes, %s, job %zu bytes; RSS before the job %.1f MB, peak %.1f MB, %.1f MB above "
                 "(bound %.1f MB; %s); decoder process peak %.1f MB; job SHA-256 %s, %.2f %% dots\n",
                 path, file.size(), status ? "printed" : ("refused: " + status.error()).c_str(), sent, before / 1024.0,
                 peak / 1024.0, above_mb, double(IMAGE_MEMORY_LIMIT_BYTES) / 1e6, parts, decoder_mb, digest.c_str(),
                 dots);
    return 0;
}

// The time from a step's cancel to the end of the decode, the cancel raised
// half-way through each interlace pass of the PNG in `path`.
std::atomic<bool> g_cancel{false};
int g_cancel_pass = 0;
std::uint32_t g_cancel_row = 0;
std::chrono::steady_clock::time_point g_raised;

void raise_cancel(int pass, std::uint32_t row) {
    if (!g_cancel.load() && pass == g_cancel_pass && row == g_cancel_row) {
        g_raised = std::chrono::steady_clock::now();
        g_cancel = true;
    }
}

int cancel_latency(const char* path) {
    const auto file = read_file(path);
    set_png_row_observer(&raise_cancel);
    for (int pass = 0; pass < 7; ++pass) {
        g_cancel = false;
        g_cancel_pass = pass;
        g_cancel_row = 0;
        const std::uint32_t height = std::uint32_t(file[20]) << 24 | std::uint32_t(file[21]) << 16 |
                                     std::uint32_t(file[22]) << 8 | std::uint32_t(file[23]);
        g_cancel_row = height / 2 + (pass == 6 ? 1 : 0);
        mirevale::printing::CancelScope scope(&g_cancel);
        const auto decoded = decode_image(file);
        const auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_raised);
        std::printf("  cancel in pass %d: %s after %.2f ms\n", pass + 1,
                    decoded ? "not seen, decoded" : decoded.error().c_str(), g_cancel.load() ? waited.count() : -1.0);
    }
    set_png_row_observer(nullptr);
    return 0;
}

int make_hostile(const char* dir) {
    for (const auto& image : mirevale::testing::hostile_images()) {
        const std::string path = std::string(dir) + "/" + image.name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return 1;
        std::fwrite(image.bytes.data(), 1, image.bytes.size(), file);
        std::fclose(file);
    }
    return 0;
}

// The receipt drawn in grey, for the writers of the other formats.
QImage receipt_image(Size s) {
    QImage image(s.width, s.height, QImage::Format_RGB888);
    for (int y = 0; y < s.height; ++y) {
        auto* row = image.scanLine(y);
        for (int x = 0; x < s.width; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = receipt_level(x, y, s.width, s.height);
    }
    return image;
}

bool write_with_qt(const QImage& image, const std::string& path, const char* format, int quality = -1,
                   int compression = -1) {
    QImageWriter writer(QString::fromStdString(path), format);
    if (quality >= 0) writer.setQuality(quality);
    if (compression >= 0) writer.setCompression(compression);
    if (writer.write(image)) return true;
    std::fprintf(stderr, "%s: %s\n", path.c_str(), writer.errorString().toStdString().c_str());
    return false;
}

// Qt writes no GIF: giflib does, with a palette of 256 greys.
bool write_gif(const QImage& image, const std::string& path) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr) return false;
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) colours[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    bool ok = EGifPutScreenDesc(gif, image.width(), image.height(), 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, image.width(), image.height(), false, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(std::size_t(image.width()));
    for (int y = 0; ok && y < image.height(); ++y) {
        const auto* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) line[std::size_t(x)] = row[x * 3];
        ok = EGifPutLine(gif, line.data(), image.width()) == GIF_OK;
    }
    GifFreeMapObject(map);
    return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

// Qt writes neither CMYK nor JPEG-compressed TIFF: libtiff does, in strips of 16 rows.
bool write_tiff_kind(const QImage& image, const std::string& path, bool cmyk) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(image.width()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(image.height()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, cmyk ? 4 : 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_YCBCR);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, cmyk ? COMPRESSION_LZW : COMPRESSION_JPEG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    if (!cmyk) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB), TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    std::vector<std::uint8_t> line(std::size_t(image.width()) * 4);
    bool ok = true;
    for (int y = 0; ok && y < image.height(); ++y) {
        const auto* row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (cmyk) {
                line[std::size_t(x) * 4] = line[std::size_t(x) * 4 + 1] = line[std::size_t(x) * 4 + 2] = 0;
                line[std::size_t(x) * 4 + 3] = std::uint8_t(255 - row[x * 3]);
            } else {
                std::memcpy(&line[std::size_t(x) * 3], row + x * 3, 3);
            }
        }
        ok = TIFFWriteScanline(tif, line.data(), std::uint32_t(y), 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

int make_formats(const std::string& dir) {
    const QImage receipt = receipt_image({576, 2000});
    const std::string base = dir + "/receipt-576x2000";
    const bool ok = write_with_qt(receipt, base + ".png", "png") && write_with_qt(receipt, base + ".jpg", "jpeg", 90) &&
                    write_gif(receipt, base + ".gif") &&
                    write_with_qt(receipt.convertToFormat(QImage::Format_Grayscale8)
                                      .convertToFormat(QImage::Format_Indexed8),
                                  base + "-8bit.bmp", "bmp") &&
                    write_with_qt(receipt, base + "-24bit.bmp", "bmp") &&
                    write_with_qt(receipt, base + ".webp", "webp", 90) &&
                    write_with_qt(receipt, base + ".tiff", "tiff", -1, 1) &&
                    write_tiff_kind(receipt, base + "-cmyk.tiff", true) && write_tiff_kind(receipt, base + "-jpeg.tiff", false) &&
                    write_with_qt(receipt, base + ".ppm", "ppm") &&
                    write_with_qt(receipt.convertToFormat(QImage::Format_Mono), base + ".pbm", "pbm") &&
                    write_with_qt(receipt_image({256, 256}).convertToFormat(QImage::Format_ARGB32),
                                  dir + "/icon-256x256.ico", "ico");
    return ok ? 0 : 1;
}

int decode_files(int count, char** paths) {
    std::printf("%-32s %10s %12s  %s\n", "file", "bytes", "median ms", "result");
    for (int i = 0; i < count; ++i) {
        const auto file = read_file(paths[i]);
        std::string result = "decoded";
        std::vector<double> ms;
        for (int run = 0; run < 10; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const auto decoded = decode_image(file);
            const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
            if (!decoded) result = "refused: " + decoded.error();
            if (run > 0) ms.push_back(took.count());  // the first warms the caches
        }
        std::sort(ms.begin(), ms.end());
        const std::string name = std::string(paths[i]).substr(std::string(paths[i]).find_last_of('/') + 1);
        std::printf("%-32s %10zu %12.2f  %s\n", name.c_str(), file.size(), ms[ms.size() / 2], result.c_str());
    }
    return 0;
}

// Our reader (the decoder process's road, in this process, rows copied out)
// against Qt's reader with the conversion to the same layout that the
// decoder once ran, each the median of seven runs.
int readers_vs_qt() {
    using mirevale::testing::TiffSpec;
    auto rgb = [](std::uint32_t x, std::uint32_t y, std::uint32_t s) {
        return std::uint16_t((y % 200 < 12 ? (x * 7 + y * 3 + s * 50) % 256 : 255));
    };
    std::vector<std::uint8_t> ppm;
    const std::string head = "P6 3000 3000 255\n";
    ppm.assign(head.begin(), head.end());
    for (std::uint32_t y = 0; y < 3000; ++y) {
        for (std::uint32_t x = 0; x < 3000; ++x) {
            for (std::uint32_t s = 0; s < 3; ++s) ppm.push_back(std::uint8_t(rgb(x, y, s)));
        }
    }
    const struct {
        const char* name;
        const char* qt_format;
        std::vector<std::uint8_t> file;
    } cases[] = {
        {"TIFF 3000x3000 RGB LZW", "tiff", mirevale::testing::tiff_written({3000, 3000, 8, 3, 2, 5, true, 16}, rgb)},
        {"ICO 256x256 32-bit", "ico",
         mirevale::testing::ico_bitmap(256, 256, 32, {}, [](std::uint32_t x, std::uint32_t y) { return (x * 3 + y) << 24 | x << 8 | y; },
                                        [](std::uint32_t, std::uint32_t) { return false; })},
        {"PPM 3000x3000 P6", "ppm", ppm},
    };
    auto median_ms = [](const std::function<bool()>& run) {
        std::vector<double> ms;
        for (int i = 0; i < 7; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!run()) return -1.0;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        return ms[3];
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rows;
        const double ours = median_ms([&] {
            rows.clear();
            ImageRowSink sink;
            sink.begin = [&](std::uint32_t, std::uint32_t, PixelLayout) { return true; };
            sink.rows = [&](const std::uint8_t* data, std::size_t size) {
                rows.insert(rows.end(), data, data + size);
                return true;
            };
            return bool(decode_with_own_readers(c.file, ImageJob::none, sink));
        });
        const double qt = median_ms([&] {
            QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(c.file.data()), qsizetype(c.file.size()));
            QBuffer buffer(&raw);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer, c.qt_format);
            QImage image;
            if (!reader.read(&image)) return false;
            const QImage converted = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
            return !converted.isNull();
        });
        std::printf("  %-24s %8zu file bytes: ours %8.2f ms, Qt's %8.2f ms (%.2fx)\n", c.name, c.file.size(), ours, qt,
                    ours > 0 ? qt / ours : 0.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* real = std::getenv(kWrappedDecoderEnv); real != nullptr && *real != '\0') {
        // Only the decoder this program started runs wrapped, not its children.
        const std::string decoder = real;
        unsetenv(kWrappedDecoderEnv);
        return run_wrapped_decoder(decoder.c_str(), argv);
    }
    if (argc == 5 && std::string(argv[1]) == "--make-png") return make_png(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], false);
    if (argc == 5 && std::string(argv[1]) == "--make-interlaced-png") {
        return make_png(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], true);
    }
    if (argc == 3 && std::string(argv[1]) == "--cancel-latency") return cancel_latency(argv[2]);
    if (argc == 5 && std::string(argv[1]) == "--make-gif") return make_gif(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc == 3 && std::string(argv[1]) == "--peak-job") return peak_job(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--make-hostile") return make_hostile(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--make-formats") return make_formats(argv[2]);
    if (argc >= 3 && std::string(argv[1]) == "--decode-files") return decode_files(argc - 2, argv + 2);
    if (argc == 2 && std::string(argv[1]) == "--readers-vs-qt") return readers_vs_qt();

    set_pause_hook(nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The bitmap encoder prints its progress lines on every run; keep them out
    // of the report by sending standard output to /dev/null and the report to
    // the original standard output.
    // The report writes through the duplicated descriptor itself: reopening
    // it by name (/dev/fd/N) would truncate a file that standard output was
    // redirected to, at offset 0.
    std::fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    if (std::FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDOUT_FILENO);
    FdBuffer report_buffer(report_fd);
    std::ostream report(&report_buffer);
    fixtures();
    register_all();
    CollectingReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(report, reporter.ms);
    benchmark::Shutdown();
    return 0;
}
