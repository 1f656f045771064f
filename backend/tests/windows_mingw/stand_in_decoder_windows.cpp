// A stand-in for mirevale-image-decoder in the Windows tests under Wine. It
// speaks the decoder's protocol (printing/image_decoder_process.h) and does
// what MIREVALE_STAND_IN_DECODER says, after reading exactly --input-bytes
// of its input:
//   image           answers a gray image one row high whose pixels are the input
//   error           answers the error "The image could not be decoded"
//   job             answers the error "in a job" or "not in a job", as it
//                   found itself at its first instruction
//   hang            waits without an answer until it is ended
//   mid-rows        sends the head of a 4x4 image and 5 of its 16 bytes, waits
//   out-of-memory   sends that head and those bytes, then exits as the
//                   decoder does when an allocation fails after its head
//   own-clock       bounds itself as the decoder does with a one-second
//                   clock, then waits a minute and exits 0
// Where it waits, it first writes its process id to the file
// MIREVALE_STAND_IN_DECODER_MARK names (whole, by a rename). But for
// own-clock, which tests the decoder's own, the stand-ins' one-minute guard
// ends it should nothing else.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "printing/image_decoder_process.h"
#include "stand_in_support.h"

namespace {

using mirevale::stand_in::env;

bool put(const std::string& bytes) { return mirevale::stand_in::put(STD_OUTPUT_HANDLE, bytes); }

std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

std::string error_answer(const std::string& text) { return "E" + le32(static_cast<std::uint32_t>(text.size())) + text; }

[[noreturn]] void mark_and_wait() {
    const std::wstring mark = env(L"MIREVALE_STAND_IN_DECODER_MARK");
    if (!mark.empty()) {
        const std::string text = std::to_string(GetCurrentProcessId());
        const std::wstring part = mark + L".part";
        const HANDLE f =
            CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            CloseHandle(f);
            MoveFileExW(part.c_str(), mark.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    Sleep(INFINITE);  // until it is ended, or the guard ends it
    ExitProcess(0);
}

}  // namespace

int main() {
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::uint64_t input_bytes = 0;
    for (int i = 1; argv != nullptr && i + 1 < argc; i += 2) {
        if (std::wstring(argv[i]) == L"--input-bytes") input_bytes = wcstoull(argv[i + 1], nullptr, 10);
    }
    const std::wstring mode = env(L"MIREVALE_STAND_IN_DECODER");
    if (mode != L"own-clock") mirevale::stand_in::start_one_minute_guard();
    if (mode == L"own-clock") {
        mirevale::printing::limit_this_process(0, 30);
        mirevale::printing::end_this_process_after(1);
        Sleep(60000);
        return 0;
    }
    std::string input(input_bytes, '\0');
    std::size_t got = 0;
    while (got < input.size()) {
        DWORD n = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), input.data() + got, static_cast<DWORD>(input.size() - got), &n,
                      nullptr) ||
            n == 0) {
            return put(error_answer("The image decoder did not receive the whole file")) ? 0 : 1;
        }
        got += n;
    }
    const std::string head_4x4 = "I" + le32(4) + le32(4) + std::string(1, '\0');
    if (mode == L"image") {
        return put("I" + le32(static_cast<std::uint32_t>(input.size())) + le32(1) + std::string(1, '\0') + input) ? 0
                                                                                                                  : 1;
    }
    if (mode == L"error") return put(error_answer("The image could not be decoded")) ? 0 : 1;
    if (mode == L"job") return put(error_answer(in_job ? "in a job" : "not in a job")) ? 0 : 1;
    if (mode == L"hang") mark_and_wait();
    if (mode == L"mid-rows") {
        put(head_4x4 + "\x01\x02\x03\x04\x05");
        mark_and_wait();
    }
    if (mode == L"out-of-memory") {
        put(head_4x4 + "\x01\x02\x03\x04\x05");
        return mirevale::printing::kDecoderOutOfMemoryExit;
    }
    return 100;
}
