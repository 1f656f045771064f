// The decoder road on Windows under Wine: decode_in_decoder_process starting a
// stand-in decoder (stand_in_decoder_windows.cpp) through the process runner,
// in its Job Object, and what the program says of each way it ends: an image,
// an error answer, a hang past the step's deadline, the step's cancel, a
// decoder killed mid-rows, one out of memory after its head, and its own clock.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "printing/cancel.h"
#include "printing/image.h"
#include "printing/image_decoder_process.h"
#include "stand_in_support.h"
#include "support/process.h"
#include "windows_test_support.h"

namespace mirevale::printing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wintest::ScopedEnv;
using wintest::to_utf8;

fs::path beside_this_program(const wchar_t* name) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    return fs::path(std::wstring(self, n)).parent_path() / name;
}

// The stand-in decoder as the decoder, in `mode`, marking in `mark` once it waits.
class StandIn {
public:
    StandIn(const std::string& mode, const std::optional<std::string>& mark = std::nullopt)
        : program_(L"MIREVALE_IMAGE_DECODER", to_utf8(beside_this_program(L"stand_in_decoder.exe"))),
          mode_(L"MIREVALE_STAND_IN_DECODER", mode),
          mark_(L"MIREVALE_STAND_IN_DECODER_MARK", mark) {}

private:
    ScopedEnv program_;
    ScopedEnv mode_;
    ScopedEnv mark_;
};

// The bytes of a file with 0D 0A and 1A in it, which a text-mode pipe would change.
const std::vector<std::uint8_t> kFile{'G', 'I', 'F', 0x0D, 0x0A, 0x1A, 0x00, 0x0A, 0x0D, 0xFF, 0x1A, 0x0A};

std::string outcome_of(const Result<DecodedImage>& decoded) { return decoded.ok() ? "decoded" : decoded.error(); }

// The stand-in's process id, once it has written it.
DWORD wait_for_mark(const fs::path& mark) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(mark) && Clock::now() < give_up) Sleep(10);
    const std::string text = wintest::read_file(mark);
    return text.empty() ? 0 : static_cast<DWORD>(std::stoul(text));
}

TEST(ImageDecoderProcessWindows, AnImageArrivesByteForByte) {
    StandIn decoder("image");
    const Result<DecodedImage> decoded = decode_in_decoder_process(kFile, ImageJob::none);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value().width, kFile.size());
    EXPECT_EQ(decoded.value().height, 1u);
    EXPECT_EQ(decoded.value().layout, PixelLayout::gray8);
    EXPECT_TRUE(std::equal(decoded.value().data.begin(), decoded.value().data.end(), kFile.begin(), kFile.end()));
}

TEST(ImageDecoderProcessWindows, AnImageOverSixteenMebibytesArrivesWholeEveryTime) {
    // As many bytes as a colour photo of 2400 by 2400, answered as one row.
    wintest::set_time_limit(std::chrono::seconds(600));
    const std::string pattern = stand_in::pattern(4, 0, 2400 * 2400 * 3);
    const std::vector<std::uint8_t> file(pattern.begin(), pattern.end());
    StandIn decoder("image");
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Result<DecodedImage> decoded = decode_in_decoder_process(file, ImageJob::none);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        ASSERT_EQ(decoded.value().width, file.size());
        ASSERT_TRUE(std::equal(decoded.value().data.begin(), decoded.value().data.end(), file.begin(), file.end()));
    }
}

TEST(ImageDecoderProcessWindows, AnswersAndEndsInTheProgramsWords) {
    struct Case {
        const char* mode;
        std::string expected;
    };
    const Case cases[] = {
        {"error", "The image could not be decoded"},
        // Its Job Object holds it from its first instruction.
        {"job", "in a job"},
        {"out-of-memory", "Out of memory"},
        // Ended by its own clock at one second, long before the step's limit.
        {"own-clock", "The image took too long to decode"},
    };
    for (const Case& c : cases) {
        StandIn decoder(c.mode);
        StepControl control(Clock::now() + std::chrono::seconds(120));
        StepScope scope(&control);
        EXPECT_EQ(outcome_of(decode_in_decoder_process(kFile, ImageJob::none)), c.expected) << c.mode;
    }
}

TEST(ImageDecoderProcessWindows, AMissingDecoderIsAStartError) {
    wintest::TempDir dir;
    ScopedEnv program(L"MIREVALE_IMAGE_DECODER", to_utf8(dir.path() / "no-decoder.exe"));
    EXPECT_EQ(outcome_of(decode_in_decoder_process(kFile, ImageJob::none)),
              "The image decoder could not be started: program not found");
}

TEST(ImageDecoderProcessWindows, TheDecoderIsLookedForBesideTheProgram) {
    ScopedEnv unset(L"MIREVALE_IMAGE_DECODER", std::nullopt);
    EXPECT_EQ(image_decoder_program(), to_utf8(beside_this_program(L"mirevale-image-decoder.exe")));
}

TEST(ImageDecoderProcessWindows, AHangingDecoderEndsAtTheStepsDeadline) {
    StandIn decoder("hang");
    StepControl control(Clock::now() + std::chrono::seconds(1));
    StepScope scope(&control);
    EXPECT_EQ(outcome_of(decode_in_decoder_process(kFile, ImageJob::none)), "The image took too long to decode");
}

TEST(ImageDecoderProcessWindows, TheStepsCancelEndsTheDecoder) {
    wintest::TempDir dir;
    const fs::path mark = dir.path() / "waiting";
    StandIn decoder("hang", to_utf8(mark));
    StepControl control(Clock::now() + std::chrono::seconds(120));
    std::thread canceller([&] {
        wait_for_mark(mark);
        control.abandon();
    });
    std::string outcome;
    {
        StepScope scope(&control);
        outcome = outcome_of(decode_in_decoder_process(kFile, ImageJob::none));
    }
    canceller.join();
    EXPECT_EQ(outcome, kCancelledText);
}

TEST(ImageDecoderProcessWindows, ADecoderKilledMidRowsFails) {
    wintest::TempDir dir;
    const fs::path mark = dir.path() / "waiting";
    StandIn decoder("mid-rows", to_utf8(mark));
    std::thread killer([&] {
        const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, wait_for_mark(mark));
        if (h != nullptr) {
            TerminateProcess(h, 1);
            CloseHandle(h);
        }
    });
    StepControl control(Clock::now() + std::chrono::seconds(120));
    std::string outcome;
    {
        StepScope scope(&control);
        outcome = outcome_of(decode_in_decoder_process(kFile, ImageJob::none));
    }
    killer.join();
    EXPECT_EQ(outcome, "The image decoder failed (exit status: 1)");
}

TEST(ImageDecoderProcessWindows, ItsOwnClockEndsItWithoutAnAnswer) {
    StandIn decoder("own-clock");
    process::Command command;
    command.program = image_decoder_program();
    command.timeout = std::chrono::seconds(120);
    const process::Outcome out = process::run(command);
    ASSERT_TRUE(out.started()) << *out.start_error;
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.exited_normally);
    EXPECT_EQ(out.exit_code, kDecoderOutOfTimeExit);
    EXPECT_EQ(out.stdout_bytes, "");
}

}  // namespace
}  // namespace mirevale::printing
