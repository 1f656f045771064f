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
//   sleep            writes "ready\n", then waits a minute and exits 0 (a
//                    runner that does not end it fails its test, not hangs)
//   chatter          writes 4 KiB pieces until it is ended
//   grandchild       starts itself with "sleep" (inheriting nothing; with a
//                    second argument "inherit", its output handles), writes
//                    the new process's id and a line end, and exits
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool put(DWORD which, const std::string& bytes) {
    const HANDLE h = GetStdHandle(which);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) return false;
        done += n;
    }
    return true;
}

}  // namespace

int main() {
    BOOL in_job = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &in_job);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 100;
    const std::wstring mode = argv[1];
    if (mode == L"in-job") return put(STD_OUTPUT_HANDLE, in_job ? "1" : "0") ? 0 : 1;
    if (mode == L"bytes") {
        const std::string bytes{'a', '\r', '\n', 'b', '\x1a', '\0', 'c', '\n'};
        return put(STD_OUTPUT_HANDLE, bytes) && put(STD_ERROR_HANDLE, "err\r\n") ? 0 : 1;
    }
    if (mode == L"echo") {
        if (!put(STD_OUTPUT_HANDLE, std::string(1024 * 1024, 'x'))) return 1;
        std::vector<char> buffer(32 * 1024);
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer.data(), static_cast<DWORD>(buffer.size()), &n,
                          nullptr) ||
                n == 0) {
                return 0;
            }
            if (!put(STD_OUTPUT_HANDLE, std::string(buffer.data(), n))) return 1;
        }
    }
    if (mode == L"exit" && argc > 2) ExitProcess(static_cast<UINT>(wcstoul(argv[2], nullptr, 10)));
    if (mode == L"env" && argc > 2) {
        wchar_t value[4096];
        const DWORD n = GetEnvironmentVariableW(argv[2], value, 4096);
        if (n == 0 || n >= 4096) return 2;
        return put(STD_OUTPUT_HANDLE, utf8(std::wstring(value, n))) ? 0 : 1;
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
        Sleep(60000);
        return 0;
    }
    if (mode == L"chatter") {
        const std::string piece(4096, 'c');
        while (put(STD_OUTPUT_HANDLE, piece)) {
        }
        return 1;
    }
    if (mode == L"grandchild") {
        wchar_t self[MAX_PATH + 1];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
        std::wstring line = L"\"" + std::wstring(self, n) + L"\" sleep";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        const bool inherit = argc > 2 && std::wstring(argv[2]) == L"inherit";
        if (inherit) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = nullptr;
            startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
            startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        }
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &started)) {
            return 3;
        }
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        return put(STD_OUTPUT_HANDLE, std::to_string(started.dwProcessId) + "\n") ? 0 : 1;
    }
    return 100;
}
