// Encoding throughput of the raster paths on a long receipt (576 x 2000) and a
// camera photo (4000 x 3000), with and without decoding the file first. The
// streaming encoders' pauses are switched off: they are fixed waits, not work.
// Items per second are source pixels per second.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <unistd.h>

#include "printing/fast80.h"
#include "printing/image.h"
#include "printing/raster.h"

namespace {

using namespace mirevale::printing;

struct Fixture {
    DecodedImage decoded;
    std::vector<std::uint8_t> file;
};

// A receipt: white paper, dark text-like strokes, a gray logo band and a QR-like block.
QImage receipt_image() {
    QImage image(576, 2000, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            std::uint8_t v = 255;
            if (y < 200) {
                v = std::uint8_t((x * 255) / 576);  // logo gradient
            } else if ((y / 12) % 3 != 2 && ((x / 6 + y / 24) % 5 != 0) && x > 16 && x < 560) {
                v = ((x * 7 + y * 13) % 11 < 6) ? 20 : 255;  // text lines
            } else if (y > 1600 && y < 1900 && x > 140 && x < 440) {
                v = (((x / 10) ^ (y / 10)) & 1) ? 0 : 255;  // code block
            }
            row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = v;
        }
    }
    return image;
}

// A photo: smooth colour gradients with fine texture.
QImage photo_image() {
    QImage image(4000, 3000, QImage::Format_RGB888);
    std::uint32_t noise = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto* row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = int(noise >> 28) - 8;
            row[x * 3] = std::uint8_t(std::clamp((x * 255) / 4000 + n, 0, 255));
            row[x * 3 + 1] = std::uint8_t(std::clamp((y * 255) / 3000 + n, 0, 255));
            row[x * 3 + 2] = std::uint8_t(std::clamp(((x + y) * 255) / 7000 + n, 0, 255));
        }
    }
    return image;
}

Fixture make_fixture(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, format == std::string_view("jpeg") ? 90 : -1);
    Fixture f;
    f.file.assign(bytes.begin(), bytes.end());
    auto decoded = decode_image(f.file);
    if (!decoded) {
        std::fprintf(stderr, "fixture does not decode: %s\n", decoded.error().c_str());
        std::abort();
    }
    f.decoded = std::move(decoded.value());
    return f;
}

const Fixture& receipt() {
    static const Fixture f = make_fixture(receipt_image(), "png");
    return f;
}

const Fixture& photo() {
    static const Fixture f = make_fixture(photo_image(), "jpeg");
    return f;
}

const Fixture& fixture(const benchmark::State& state) { return state.range(0) == 0 ? receipt() : photo(); }

// Runs `encode` on the fixture's image, decoding the file first when asked.
template <typename Encode>
void with_source(const Fixture& f, bool decode, Encode&& encode) {
    if (!decode) {
        encode(f.decoded);
        return;
    }
    auto decoded = decode_image(f.file);
    encode(decoded.value());
}

void set_label(benchmark::State& state, bool decode) {
    const auto& f = fixture(state);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * f.decoded.width * f.decoded.height);
    state.SetLabel(std::string(state.range(0) == 0 ? "receipt 576x2000 png" : "photo 4000x3000 jpeg") +
                   (decode ? ", decode included" : ", decoded"));
}

// The thermal image path: RGB copy, 180000 threshold, one raster command per row.
void BM_BitmapPath(benchmark::State& state) {
    const bool decode = state.range(1) != 0;
    const auto& f = fixture(state);
    for (auto _ : state) {
        with_source(f, decode, [](const DecodedImage& image) {
            auto job = convert_bitmap_to_esc_pos(convert_image_to_monochrome(to_rgb8(image)));
            benchmark::DoNotOptimize(job.value().data());
        });
    }
    set_label(state, decode);
}

// The banded 512-dot job (write_escpos_raster_streaming).
void BM_StreamingPath(benchmark::State& state) {
    const bool decode = state.range(1) != 0;
    const auto& f = fixture(state);
    for (auto _ : state) {
        with_source(f, decode, [](const DecodedImage& image) {
            std::vector<std::uint8_t> job;
            write_escpos_raster_streaming(image, job);
            benchmark::DoNotOptimize(job.data());
        });
    }
    set_label(state, decode);
}

// The line-by-line 512-dot job of the fast 80 mm path.
void BM_LineByLinePath(benchmark::State& state) {
    const bool decode = state.range(1) != 0;
    const auto& f = fixture(state);
    for (auto _ : state) {
        with_source(f, decode, [](const DecodedImage& image) {
            auto job = build_line_by_line_job(image);
            benchmark::DoNotOptimize(job.data());
        });
    }
    set_label(state, decode);
}

void all_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"photo", "decode"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_BitmapPath)->Apply(all_cases);
BENCHMARK(BM_StreamingPath)->Apply(all_cases);
BENCHMARK(BM_LineByLinePath)->Apply(all_cases);

}  // namespace

int main(int argc, char** argv) {
    set_pause_hook(nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The bitmap encoder prints its progress lines on every run; keep them out
    // of the report by sending standard output to /dev/null and the report to
    // the original standard output.
    std::fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    if (std::FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDOUT_FILENO);
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    receipt();
    photo();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
