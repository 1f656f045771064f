// mirevale-image-decoder: decodes one image file for the program (printing/image_decoder_process.h). It bounds itself before it reads
// a byte of its input, reads exactly --input-bytes from standard input and
// writes one answer to standard output.
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "printing/image.h"
#include "printing/image_decoder_process.h"
#include "printing/image_readers.h"

namespace {

using namespace mirevale::printing;

bool write_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size);
        if (n < 0) return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

int answer_error(std::string_view text) {
    std::uint8_t head[5] = {'E'};
    put32(head + 1, std::uint32_t(text.size()));
    return write_all(head, sizeof head) && write_all(text.data(), text.size()) ? 0 : 1;
}

// Set once the image's head is out: from then on the program reads rows and
// an answer can no longer be sent.
bool begun = false;

// An allocation past the address-space limit: say so and end, whatever was
// half done (no destructor runs). After the head, the exit code says it.
void out_of_memory() {
    if (begun) ::_exit(kDecoderOutOfMemoryExit);
    answer_error("Out of memory");
    ::_exit(0);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build maps its shadow memory up front, so an address-space
// limit bounds nothing there: the sanitizer's own limit on resident memory
// makes allocations fail past the bound instead. Freed blocks are not kept in
// quarantine: a GIF that restores its frame frees and takes a full image at a
// time, and the quarantine alone would carry it past that limit.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:soft_rss_limit_mb=1024:quarantine_size_mb=0";
}
#endif

// One answer per process: it ends as soon as the answer is out, without
// running what other programs run at exit (a leak check).
[[noreturn]] void finish(int code) { ::_exit(code); }

int run(int argc, char** argv);

int main(int argc, char** argv) { finish(run(argc, argv)); }

int run(int argc, char** argv) {
#ifdef _WIN32
    // The file and the answer are bytes: in text mode 0D 0A would arrive as 0A.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::uint64_t input_bytes = 0;
    unsigned cpu_seconds = IMAGE_DECODE_SECONDS;
    unsigned wall_seconds = IMAGE_DECODE_SECONDS;
    ImageJob job = ImageJob::none;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--input-bytes") input_bytes = std::strtoull(argv[i + 1], nullptr, 10);
        if (name == "--cpu-seconds") cpu_seconds = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        if (name == "--wall-seconds") wall_seconds = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
        if (name == "--job") job = ImageJob(std::strtoul(argv[i + 1], nullptr, 10));
    }
    // The input counts inside the bound, beside the decoded image and one
    // strip: a large file leaves that much less for its image.
    if (!limit_this_process(add_sizes(IMAGE_MEMORY_LIMIT_BYTES, IMAGE_DECODER_BASE_BYTES), cpu_seconds)) {
        return answer_error("The image decoder could not limit itself");
    }
    std::set_new_handler(&out_of_memory);
    // Its own end at its deadline, with no answer and a non-zero status,
    // should the program no longer be there to end it.
    end_this_process_after(wall_seconds);

    std::vector<std::uint8_t> input;
    try {
        input.resize(std::size_t(input_bytes));
    } catch (const std::bad_alloc&) {
        return answer_error("Out of memory");
    }
    std::size_t got = 0;
    while (got < input.size()) {
        const ssize_t n = ::read(STDIN_FILENO, input.data() + got, input.size() - got);
        if (n <= 0) return answer_error("The image decoder did not receive the whole file");
        got += std::size_t(n);
    }

    ImageRowSink sink;
    sink.begin = [&](std::uint32_t width, std::uint32_t height, PixelLayout layout) {
        std::uint8_t head[10] = {'I'};
        put32(head + 1, width);
        put32(head + 5, height);
        head[9] = std::uint8_t(layout);
        begun = true;
        return write_all(head, sizeof head);
    };
    sink.rows = [&](const std::uint8_t* rows, std::size_t size) { return write_all(rows, size); };
    // Decoded on this thread: no reader starts threads of its own.
    const mirevale::Status decoded = decode_with_own_readers(input, job, sink);
    if (!decoded) {
        // After the head the program is reading rows: ending short tells it.
        return begun ? 1 : answer_error(decoded.error());
    }
    return 0;
}
