// Prints the GIF and BMP files that Qt's readers once left partly unwritten,
// built here, each through the thermal Base64 path into a recorder: one line
// per file, "printed {bytes} {digest}" or "refused: {error}". Run twice under
// valgrind by image_uninitialised_bytes.sh, which compares the two runs.
#include <cstdint>
#include <cstdio>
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

}  // namespace

int main() {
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
    struct File {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<File> files{
        {"GIF frame 24x64528 on a 24x16 screen", testing::gif_of(24, 16, 24, 64528, checker)},
        {"GIF frame 200x10 on a 24x16 screen", testing::gif_of(24, 16, 200, 10, checker)},
        {"GIF cut at half", cut(gif, gif.size() / 2)},
        {"GIF with one pixel of data", testing::gif_claiming(96, 120)},
        {"GIF whole", gif},
        {"BMP 96x120 cut at half", cut(bmp, bmp.size() / 2)},
        {"BMP 96x120 whole", bmp},
        {"RLE BMP with no data", rle_bmp},
    };
    for (const File& f : files) {
        std::string line;
        const Status status = print_image_to_thermal_printer_with(
            "POS80", testing::to_base64(f.bytes), [&](const std::string&, const std::vector<std::uint8_t>& job) {
                line = "printed " + std::to_string(job.size()) + " " + std::to_string(fnv1a(job));
                return ok_status();
            });
        std::printf("%s: %s\n", f.name, status ? line.c_str() : ("refused: " + status.error()).c_str());
    }
    return 0;
}
