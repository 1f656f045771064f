// Prints image files through the thermal Base64 path into a recorder, one
// line per file: "{name}: printed {bytes} {digest} {dots}%" or
// "{name}: refused: {error}". The files: GIF and BMP shapes that decoders
// once printed with pixels the file never gave, built here, and every file of
// the directories named on the command line (the fuzz corpus). Run twice,
// under two heap fill patterns (image_heap_fill.sh) or valgrind
// (image_uninitialised_bytes.sh), by tests that compare the two runs: a
// pixel that no file gave shows as a difference.
//   image_job_dump [--small] [--only-dirs] [--write DIR] [DIR...]
// --small: only images of a few thousand pixels; --only-dirs: only the files
// of the directories (the tests split a large corpus across processes, and
// run the built files once); --write: also write each built file into DIR
// (to seed a fuzz corpus, or to try another decoder).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostile_images.h"
#include "printing/image_print.h"
#include "test_images.h"

using namespace mirevale;
using namespace mirevale::printing;

namespace {

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> file, std::size_t keep) {
    file.resize(std::min(keep, file.size()));
    return file;
}

// Share of the job's bits that are dots, in whole percent (framing included:
// a blank job shows a few percent at most).
unsigned dots_percent(const std::vector<std::uint8_t>& job) {
    std::uint64_t set = 0;
    for (std::uint8_t b : job) set += std::uint64_t(std::popcount(b));
    return job.empty() ? 0 : unsigned(set * 100 / (job.size() * 8));
}

}  // namespace

int main(int argc, char** argv) {
    bool small = false;
    bool only_dirs = false;
    std::vector<std::filesystem::path> dirs;
    std::filesystem::path write_to;
    auto path_of = [](const std::string& text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--small") small = true;
        else if (arg == "--only-dirs") only_dirs = true;
        else if (arg == "--write" && i + 1 < argc) write_to = path_of(argv[++i]);
        else dirs.push_back(path_of(arg));
    }
    auto checker = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x / 3 + y / 3) % 2); };
    const auto gif = testing::gif_of(96, 120, 96, 120, checker);
    const auto bmp = testing::encode_file(
        testing::make_rgba(96, 120, [](std::uint32_t x, std::uint32_t y) {
            return (x / 5 + y / 7) % 2 == 0 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
        }),
        "bmp");
    const std::vector<std::uint8_t> rle_bmp{'B', 'M', 64, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0,
                                            40, 0, 0, 0, 96, 0, 0, 0, 120, 0, 0, 0, 1, 0, 8, 0, 1, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 255, 255, 255, 0, 0, 0};
    std::vector<testing::HostileImage> files{
        {"GIF frame 24x64528 on a 24x16 screen", testing::gif_of(24, 16, 24, 64528, checker)},
        {"GIF frame 200x10 on a 24x16 screen", testing::gif_of(24, 16, 200, 10, checker)},
        {"GIF cut at half", cut(gif, gif.size() / 2)},
        {"GIF with one pixel of data", testing::gif_claiming(96, 120)},
        {"GIF whole", gif},
        {"BMP 96x120 cut at half", cut(bmp, bmp.size() / 2)},
        {"BMP 96x120 whole", bmp},
        {"RLE BMP with no data", rle_bmp},
    };
    for (auto& image : testing::known_pixel_images(small)) files.push_back(std::move(image));
    if (!write_to.empty()) {
        std::filesystem::create_directories(write_to);
        for (const auto& f : files) {
            std::ofstream(write_to / path_of(f.name), std::ios::binary)
                .write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
        }
    }
    if (only_dirs) files.clear();
    for (const auto& dir : dirs) {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        std::sort(found.begin(), found.end());
        for (const auto& path : found) {
            std::ifstream in(path, std::ios::binary);
            const auto name = path.filename().u8string();
            files.push_back({std::string(name.begin(), name.end()),
                             std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})});
        }
    }
    for (const auto& f : files) {
        std::string line;
        const Status status = print_image_to_thermal_printer_with(
            "POS80", testing::to_base64(f.bytes), [&](const std::string&, const std::vector<std::uint8_t>& job) {
                line = "printed " + std::to_string(job.size()) + " " + std::to_string(fnv1a(job)) + " " +
                       std::to_string(dots_percent(job)) + "%";
                return ok_status();
            });
        std::printf("%s: %s\n", f.name.c_str(), status ? line.c_str() : ("refused: " + status.error()).c_str());
    }
    return 0;
}
