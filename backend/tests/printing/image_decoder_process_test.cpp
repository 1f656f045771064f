// The image decoder process as the program starts it: how many run at once,
// what the program says of a decoder that ends after its head, and the
// decoder's own deadline and core limit. Stand-in decoders (small shell
// scripts, pointed at with MIREVALE_IMAGE_DECODER) show the program's side;
// the real decoder shows its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <elf.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "printing/cancel.h"
#include "printing/image.h"
#include "printing/image_decoder_process.h"
#include "support/process.h"

namespace mirevale::printing {
namespace {

namespace fs = std::filesystem;

// A GIF header: enough for the program to hand the bytes to the decoder.
const std::vector<std::uint8_t> kGif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};

// Points the decoder path at `program` while it lives.
class DecoderOverride {
public:
    explicit DecoderOverride(const fs::path& program) {
        if (const char* set = std::getenv("MIREVALE_IMAGE_DECODER")) previous_ = set;
        ::setenv("MIREVALE_IMAGE_DECODER", program.c_str(), 1);
    }
    ~DecoderOverride() { ::setenv("MIREVALE_IMAGE_DECODER", previous_.c_str(), 1); }
    DecoderOverride(const DecoderOverride&) = delete;
    DecoderOverride& operator=(const DecoderOverride&) = delete;

private:
    std::string previous_;
};

fs::path write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::size_t count_started(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("started.", 0) == 0) ++n;
    }
    return n;
}

std::string outcome_of(const Result<DecodedImage>& decoded) { return decoded.ok() ? "decoded" : decoded.error(); }

TEST(ImageDecoderProcess, AtMostOneDecoderACoreRunsTheRestWaitTheirTurn) {
    testing::TempDir dir;
    // Marks its start, then holds its slot until the test releases it.
    const fs::path program = write_script(dir / "decoder", "d=$(dirname \"$0\")\n: > \"$d/started.$$\"\n"
                                                           "while [ ! -e \"$d/release\" ]; do sleep 0.01; done\n"
                                                           "printf 'E\\005\\000\\000\\000hello'\n");
    DecoderOverride use(program);
    const std::size_t slots = image_decoder_slots();
    const std::size_t extra = 2;
    std::vector<std::string> results(slots + extra);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            results[i] = outcome_of(decode_image(kGif));
        });
    }
    // Every slot taken and the others counted as waiting: from here on no
    // decoder can start until one ends.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Released on every way out, so no stand-in outlives the test.
    struct Release {
        fs::path file;
        ~Release() { std::ofstream(file).put('\n'); }
    } release{dir / "release"};
    while ((count_started(dir.path()) < slots || image_decoders_waiting() < extra) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(count_started(dir.path()), slots);
    EXPECT_EQ(image_decoders_waiting(), extra);

    // One more whose step ends while it waits: it gives up without starting.
    {
        StepControl step(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        StepScope scope(&step);
        EXPECT_EQ(outcome_of(decode_image(kGif)), "The image took too long to decode");
    }
    // And one whose step is cancelled while it waits.
    {
        std::atomic<bool> cancel{false};
        CancelScope scope(&cancel);
        std::thread raise([&] {
            while (image_decoders_waiting() < extra + 1 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            cancel = true;
        });
        const std::string outcome = outcome_of(decode_image(kGif));
        raise.join();
        EXPECT_EQ(outcome, kCancelledText);
    }
    EXPECT_EQ(count_started(dir.path()), slots);

    std::ofstream(release.file).put('\n');
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "hello");
    EXPECT_EQ(count_started(dir.path()), slots + extra);
    EXPECT_EQ(image_decoders_waiting(), 0u);
}

TEST(ImageDecoderProcess, ADecoderThatEndsAfterItsHeadIsNamed) {
    struct Case {
        std::string name;
        std::string after_head;  // shell, run after the head of a 1x1 gray image
        std::string expected;
    };
    const std::vector<Case> cases{
        {"out of memory", "exit 3", "Out of memory"},
        {"failed", "exit 1", "The image decoder failed (exit status: 1)"},
        {"killed", "kill -KILL $$", "The image decoder failed (signal: 9 (SIGKILL))"},
        {"CPU limit", "kill -XCPU $$", "The image took too long to decode"},
        {"own deadline", "kill -ALRM $$", "The image took too long to decode"},
        {"whole", "printf 'x'; exit 0", "decoded"},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        const fs::path program =
            write_script(dir / ("decoder-" + std::to_string(&c - cases.data())),
                         "cat > /dev/null\nprintf 'I\\001\\000\\000\\000\\001\\000\\000\\000\\000'\n" + c.after_head + "\n");
        DecoderOverride use(program);
        EXPECT_EQ(outcome_of(decode_image(kGif)), c.expected) << c.name;
    }
}

// A decoder whose head claims 2^31 x 2^30 pixels of eight or sixteen bytes:
// 2^64 and 2^65 bytes, which wrap to 0 in 64 bits. The program refuses the
// head before it allocates, on every job, whatever rows follow.
TEST(ImageDecoderProcess, AHeadWhoseSizeWouldWrapIsRefusedOnEveryJob) {
    testing::TempDir dir;
    const std::string too_large = too_large_text(2147483648ull, 1073741824ull);
    for (const char* layout : {"\\004", "\\005"}) {  // rgba16, rgba32f
        const fs::path program = write_script(dir / (std::string("decoder-") + (layout[3] == '4' ? "16" : "32f")),
                                              "cat > /dev/null\nprintf 'I\\000\\000\\000\\200\\000\\000\\000\\100" +
                                                  std::string(layout) + "'\nhead -c 4096 /dev/zero\n");
        DecoderOverride use(program);
        for (const ImageJob job : {ImageJob::none, ImageJob::bitmap, ImageJob::narrowed}) {
            EXPECT_EQ(outcome_of(decode_image(kGif, job)), too_large) << layout << " job " << int(job);
        }
    }
}

// What the caller holds beside the file (the Base64 text it came in) counts
// with the file and the image the decoder's head announces: a 16384 x 24576
// gray image and the 14-byte file leave exactly 128 MiB - 14 bytes of the bound.
TEST(ImageDecoderProcess, WhatTheCallerHoldsBesideTheFileCountsInTheBound) {
    testing::TempDir dir;
    const fs::path program =
        write_script(dir / "decoder", "cat > /dev/null\nprintf 'I\\000\\100\\000\\000\\000\\140\\000\\000\\000'\n");
    DecoderOverride use(program);
    const std::uint64_t left = IMAGE_MEMORY_LIMIT_BYTES - 16384ull * 24576 - kGif.size();
    ASSERT_EQ(left, 128ull * 1024 * 1024 - 14);
    // Within the bound the program takes the head and waits for rows that never come.
    EXPECT_EQ(outcome_of(decode_image(kGif, ImageJob::none, left)), "The image decoder failed (exit status: 0)");
    EXPECT_EQ(outcome_of(decode_image(kGif, ImageJob::none, left + 1)), too_large_text(16384, 24576));
}

// The real decoder, its input held open and never completed.
class HeldInput {
public:
    explicit HeldInput(const fs::path& fifo) : path_(fifo) {
        ::mkfifo(fifo.c_str(), 0600);
        // Read and write: opening does not wait for a reader, and the
        // decoder never sees the end of its input.
        fd_ = ::open(fifo.c_str(), O_RDWR);
    }
    ~HeldInput() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    fs::path path_;
    int fd_ = -1;
};

process::Command decoder_reading(const fs::path& fifo, const fs::path& folder, const std::string& then) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "cd \"$1\" && { exec \"$0\" --input-bytes 10 --wall-seconds 1 < \"$2\"; } & " + then +
                              "; wait $!; s=$?; echo $s; exit 0",
                    image_decoder_program(), folder.string(), fifo.string()};
    command.timeout = std::chrono::seconds(20);
    return command;
}

TEST(ImageDecoderProcess, TheDecoderEndsItselfAtItsOwnDeadlineAndLeavesNoCore) {
    testing::TempDir dir;
    HeldInput input(dir / "input");
    ASSERT_TRUE(input.ok());
    // The test's own soft core limit raised as far as allowed: without its
    // own limit the decoder would dump here.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    const rlimit before = core;
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);

    // Nobody ends it: its alarm does, after its one second.
    const process::Outcome alarm = process::run(decoder_reading(dir / "input", dir.path(), "true"));
    // A fault-like end (SIGABRT dumps core by default) once it has limited
    // itself: its limits in /proc are the marker.
    const process::Outcome quit = process::run(decoder_reading(dir / "input", dir.path(), "until grep -q '^Max core file size *0 ' /proc/$!/limits 2>/dev/null; do sleep 0.01; done; "
                                                               "kill -ABRT $!"));
    ::setrlimit(RLIMIT_CORE, &before);

    EXPECT_TRUE(alarm.success()) << alarm.stderr_bytes;
    EXPECT_FALSE(alarm.timed_out);
    EXPECT_EQ(alarm.stdout_bytes, std::to_string(128 + SIGALRM) + "\n");
    EXPECT_TRUE(quit.success()) << quit.stderr_bytes;
    // The shell reports a dumped core as the signal's status (134 either
    // way); the file is what tells.
    EXPECT_EQ(quit.stdout_bytes, std::to_string(128 + SIGABRT) + "\n");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
    }
}

#ifdef __linux__
// The shared libraries an ELF program names (its DT_NEEDED entries), read from
// its file; empty when the file is not a 64-bit ELF program with a dynamic section.
std::vector<std::string> needed_libraries(const fs::path& program) {
    std::ifstream in(program, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto read = [&](std::uint64_t at, auto& out) {
        if (at > file.size() || file.size() - at < sizeof out) return false;
        std::memcpy(&out, file.data() + at, sizeof out);
        return true;
    };
    Elf64_Ehdr head{};
    if (!read(0, head) || std::memcmp(head.e_ident, ELFMAG, SELFMAG) != 0 || head.e_ident[EI_CLASS] != ELFCLASS64) {
        return {};
    }
    std::vector<std::string> needed;
    for (std::uint64_t i = 0; i < head.e_shnum; ++i) {
        Elf64_Shdr section{}, strings{};
        if (!read(head.e_shoff + i * sizeof section, section) || section.sh_type != SHT_DYNAMIC) continue;
        if (!read(head.e_shoff + std::uint64_t(section.sh_link) * sizeof strings, strings)) return {};
        for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            if (!read(section.sh_offset + at, entry) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
            const std::uint64_t name = strings.sh_offset + entry.d_un.d_val;
            if (name >= file.size()) return {};
            needed.emplace_back(file.c_str() + name);
        }
    }
    return needed;
}
#endif

// The decoder holds the customer's file and nothing of the program: it links
// the image libraries, and no Qt.
TEST(ImageDecoderProcess, TheDecoderLinksNoQt) {
#ifndef __linux__
    GTEST_SKIP() << "reads the decoder as an ELF program";
#else
    const std::vector<std::string> needed = needed_libraries(image_decoder_program());
    // Read, not missed: the TIFF reader's library is among them.
    EXPECT_TRUE(std::any_of(needed.begin(), needed.end(),
                            [](const std::string& name) { return name.rfind("libtiff", 0) == 0; }))
        << image_decoder_program();
    for (const std::string& name : needed) EXPECT_EQ(name.find("Qt"), std::string::npos) << name;
#endif
}

}  // namespace
}  // namespace mirevale::printing
