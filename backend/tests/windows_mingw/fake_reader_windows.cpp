// A stand-in for a PDF reader, started by the Windows tests under Wine. It
// writes its process id and then each of its arguments, one to a line in
// UTF-8, to the file MIREVALE_FAKE_READER_OUT names (whole, by a rename); waits
// MIREVALE_FAKE_READER_SLEEP_MS milliseconds; and exits with the code
// MIREVALE_FAKE_READER_EXIT (decimal, 0 when unset).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>
#include <string>

#include "stand_in_support.h"

using mirevale::stand_in::env;
using mirevale::stand_in::utf8;

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring out = env(L"MIREVALE_FAKE_READER_OUT");
    if (!out.empty() && argv != nullptr) {
        std::string text = std::to_string(GetCurrentProcessId()) + "\n";
        for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
        // Written beside it and renamed into place: whoever waits for the
        // record sees all of it or nothing.
        const std::wstring part = out + L".part";
        const HANDLE f =
            CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            CloseHandle(f);
            MoveFileExW(part.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    const std::wstring sleep_ms = env(L"MIREVALE_FAKE_READER_SLEEP_MS");
    if (!sleep_ms.empty()) Sleep(static_cast<DWORD>(std::wcstoul(sleep_ms.c_str(), nullptr, 10)));
    const std::wstring code = env(L"MIREVALE_FAKE_READER_EXIT");
    ExitProcess(code.empty() ? 0u : static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10)));
}
