// Windows pieces of the decoder process on the program's side: where the
// decoder is, and the exit codes its limits end it with (its own clock and
// error mode: image_decoder_limits_windows.cpp). Win32 only, no Qt, so they
// run in the Windows test program under Wine.
#include <windows.h>

#include <filesystem>
#include <string>

#include "printing/image_decoder_process.h"
#include "printing/image_decoder_process_platform.h"
#include "support/utf8_path.h"
#include "support/windows_text.h"

namespace mirevale::printing {

namespace {

std::filesystem::path this_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::string image_decoder_program() {
    // Read wide: a build folder under "张三" cannot be spelled in the ANSI code page.
    wchar_t set[32768];
    const DWORD n = GetEnvironmentVariableW(L"MIREVALE_IMAGE_DECODER", set, 32768);
    if (n > 0 && n < 32768) return win::utf8(std::wstring_view(set, n));
    const std::filesystem::path folder = this_program().parent_path();
    return utf8_from_path(folder / path_from_utf8(std::string(kImageDecoderName) + ".exe"));
}

bool detail::ended_by_its_own_clock(const process::Outcome& outcome) {
    // A process past its Job Object's processor time is ended with ERROR_NOT_ENOUGH_QUOTA.
    return outcome.exited_normally &&
           (outcome.exit_code == kDecoderOutOfTimeExit || outcome.exit_code == int(ERROR_NOT_ENOUGH_QUOTA));
}

}  // namespace mirevale::printing
