// A stand-in child for the process runner's Windows tests under Wine. Its
// first argument says what it does; it reads and writes its standard handles
// with ReadFile and WriteFile, so no C runtime text mode changes a byte.
//   bytes            writes 61 0D 0A 62 1A 00 63 0A to stdout, "err\r\n" to stderr
//   echo             writes 1 MiB of 'x' before it reads anything, then copies
//                    its input to its output until the input ends
//   exit N           exits with N
//   env NAME         writes the variable NAME in UTF-8
//   args             writes each argument after the first, one a line
//   in-job           first thing: writes "1" when it runs in a Job Object, else "0"
//   holds N          writes "1" when the handle N (decimal) is an event it
//                    has, else "0"
//   streams N        writes N MiB of pattern 1 to stdout and, at the same
//                    time, N MiB of pattern 2 to stderr (stand_in_support.h)
//   tail N           writes its process id and a line end to stderr, then
//                    N MiB and 4000 bytes of pattern 1 to stdout, the 4000
//                    in a write of their own
//   error-flood N    writes N MiB of pattern 2 to stderr before it reads
//                    anything, then copies its input to its output
//   sleep            writes "ready\n", then waits until it is ended
//   chatter          writes 4 KiB pieces until it is ended
//   grandchild       starts itself with "sleep" (inheriting nothing; with a
//                    second argument "inherit", its output handles), writes
//                    the new process's id and a line end, and exits (with
//                    "stay", waits until it is ended instead)
// Whatever it does, it ends after a minute (the stand-ins' guard).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "stand_in_support.h"

namespace {

using mirevale::stand_in::put;
using mirevale::stand_in::utf8;

constexpr std::size_t kMiB = 1024 * 1024;
// What "tail" writes after its mebibytes.
constexpr std::size_t kTail = 4000;

// `mebibytes` of stream `seed` to `which`, a piece at a time.
bool put_pattern(DWORD which, std::uint32_t seed, std::size_t mebibytes) {
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::uint64_t offset = 0; offset < mebibytes * kMiB; offset += kPiece) {
        if (!put(which, mirevale::stand_in::pattern(seed, offset, kPiece))) return false;
    }
    return true;
}

// Copies its input to its output until the input ends.
int echo_input() {
    std::vector<char> buffer(32 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) ||
            n == 0) {
            return 0;
        }
        if (!put(STD_OUTPUT_HANDLE, buffer.data(), n)) return 1;
    }
}

// Starts itself with "sleep" (inheriting its output handles when asked) and
// writes the new process's id and a line end; false when it could not.
bool start_grandchild(bool inherit) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    std::wstring line = L"\"" + std::wstring(self, n) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (inherit) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &started)) {
        return false;
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return put(STD_OUTPUT_HANDLE, std::to_string(started.dwProcessId) + "\n");
}

}  // namespace

int main() {
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    mirevale::stand_in::start_one_minute_guard();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 100;
    const std::wstring mode = argv[1];
    const std::size_t size = argc > 2 ? wcstoul(argv[2], nullptr, 10) : 0;
    if (mode == L"in-job") return put(STD_OUTPUT_HANDLE, in_job ? "1" : "0") ? 0 : 1;
    if (mode == L"bytes") {
        const std::string bytes{'a', '\r', '\n', 'b', '\x1a', '\0', 'c', '\n'};
        return put(STD_OUTPUT_HANDLE, bytes) && put(STD_ERROR_HANDLE, "err\r\n") ? 0 : 1;
    }
    if (mode == L"echo") {
        if (!put(STD_OUTPUT_HANDLE, std::string(kMiB, 'x'))) return 1;
        return echo_input();
    }
    if (mode == L"streams") {
        // Both at once: stderr from a thread of its own.
        HANDLE errors = CreateThread(
            nullptr, 0,
            [](void* mebibytes) -> DWORD {
                return put_pattern(STD_ERROR_HANDLE, 2, reinterpret_cast<std::uintptr_t>(mebibytes)) ? 0 : 1;
            },
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(size)), 0, nullptr);
        if (errors == nullptr) return 2;
        const bool out = put_pattern(STD_OUTPUT_HANDLE, 1, size);
        DWORD err = 1;
        WaitForSingleObject(errors, INFINITE);
        GetExitCodeThread(errors, &err);
        return out && err == 0 ? 0 : 1;
    }
    if (mode == L"tail") {
        const std::string id = std::to_string(GetCurrentProcessId()) + "\n";
        if (!put(STD_ERROR_HANDLE, id) || !put_pattern(STD_OUTPUT_HANDLE, 1, size)) return 1;
        return put(STD_OUTPUT_HANDLE, mirevale::stand_in::pattern(1, size * kMiB, kTail)) ? 0 : 1;
    }
    if (mode == L"error-flood") {
        if (!put_pattern(STD_ERROR_HANDLE, 2, size)) return 1;
        return echo_input();
    }
    if (mode == L"exit" && argc > 2) ExitProcess(static_cast<UINT>(wcstoul(argv[2], nullptr, 10)));
    if (mode == L"env" && argc > 2) {
        const std::wstring value = mirevale::stand_in::env(argv[2]);
        if (value.empty()) return 2;
        return put(STD_OUTPUT_HANDLE, utf8(value)) ? 0 : 1;
    }
    if (mode == L"args") {
        std::string text;
        for (int i = 2; i < argc; ++i) text += utf8(argv[i]) + "\n";
        return put(STD_OUTPUT_HANDLE, text) ? 0 : 1;
    }
    if (mode == L"holds" && argc > 2) {
        const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(wcstoull(argv[2], nullptr, 10)));
        DWORD flags = 0;
        // Only an event can be reset: a handle of another kind at that value is not it.
        const bool held = GetHandleInformation(h, &flags) && ResetEvent(h);
        return put(STD_OUTPUT_HANDLE, held ? "1" : "0") ? 0 : 1;
    }
    if (mode == L"sleep") {
        put(STD_OUTPUT_HANDLE, "ready\n");
        Sleep(INFINITE);  // until ended, or the guard ends it
    }
    if (mode == L"chatter") {
        const std::string piece(4096, 'c');
        while (put(STD_OUTPUT_HANDLE, piece)) {
        }
        return 1;
    }
    if (mode == L"grandchild") {
        if (!start_grandchild(argc > 2 && std::wstring(argv[2]) == L"inherit")) return 3;
        if (argc > 2 && std::wstring(argv[2]) == L"stay") Sleep(INFINITE);
        return 0;
    }
    return 100;
}
