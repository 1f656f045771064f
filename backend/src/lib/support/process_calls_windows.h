// The Win32 calls of the Windows process runner whose failure it must
// survive, called through this table so that a test can make one of them fail
// as the system would; nothing but such a test changes them. Internal to the
// support module.
#pragma once

#ifdef _WIN32

#include <windows.h>

namespace mirevale::process::detail {

struct SystemCalls {
    HANDLE(WINAPI* create_event)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) = CreateEventW;
    DWORD(WINAPI* wait)(DWORD, const HANDLE*, BOOL, DWORD) = WaitForMultipleObjects;
    BOOL(WINAPI* exit_code)(HANDLE, LPDWORD) = GetExitCodeProcess;
};

SystemCalls& system_calls();

}  // namespace mirevale::process::detail

#endif
