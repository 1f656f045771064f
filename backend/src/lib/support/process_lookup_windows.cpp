// Windows: which file the runner starts for a program name, and this
// program's own PATH. A bare name is searched on PATH with PATHEXT's
// extensions; a batch script, found or named, is refused.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/process_platform.h"
#include "support/utf8_path.h"
#include "support/windows_text.h"

namespace mirevale::process::detail {
namespace {

// A folder the system reports through a GetSystem*DirectoryW-style call, as
// UTF-8; "" when the call fails.
template <typename Query>
std::string system_folder(Query query) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length >= buffer.size()) {
        // Too small: the answer was the size needed, terminator included.
        buffer.resize(length + 1);
        length = query(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length >= buffer.size()) return std::string();
    }
    return win::utf8(std::wstring_view(buffer.data(), length));
}

std::optional<std::wstring> own_variable(const wchar_t* name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::wstring value(needed, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    if (length == 0 || length >= needed) return std::nullopt;
    value.resize(length);
    return value;
}

bool same_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool is_file(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extensions a bare name may be started with, in PATHEXT's order. A
// PATHEXT without ".exe" is empty or broken: the system's usual list then.
std::vector<std::wstring> executable_extensions() {
    std::vector<std::wstring> found;
    bool has_exe = false;
    if (const auto value = own_variable(L"PATHEXT")) {
        std::wstring_view rest = *value;
        while (!rest.empty()) {
            const std::size_t semicolon = rest.find(L';');
            const std::wstring_view item = rest.substr(0, semicolon);
            if (item.size() > 1 && item.front() == L'.') {
                found.emplace_back(item);
                if (same_ignoring_case(item, L".exe")) has_exe = true;
            }
            if (semicolon == std::wstring_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    if (!has_exe) return {L".com", L".exe", L".bat", L".cmd"};
    return found;
}

Result<std::string> find_program(const std::string& program, const std::optional<std::string>& path_variable) {
    // A bare system tool name would be looked up in the current folder before
    // the system's: start the system's own by its full path, or nothing.
    if (const auto tool =
            system_tool_path(program, system_folder(GetSystemDirectoryW), system_folder(GetSystemWindowsDirectoryW))) {
        if (tool->empty() || !is_file(path_from_utf8(*tool))) return make_error("program not found");
        return *tool;
    }
    if (program.empty()) return make_error("program not found");

    const std::filesystem::path name = path_from_utf8(program);
    // A name with a folder part is checked as given.
    if (program.find_first_of("\\/:") != std::string::npos) {
        if (!is_file(name)) return make_error("program not found");
        return program;
    }
    const std::vector<std::wstring> extensions = executable_extensions();
    const std::wstring own_extension = name.extension().wstring();
    const bool runnable_as_named =
        !own_extension.empty() && std::any_of(extensions.begin(), extensions.end(), [&](const std::wstring& e) {
            return same_ignoring_case(e, own_extension);
        });
    std::string_view rest = path_variable ? std::string_view(*path_variable) : std::string_view();
    while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        std::string_view folder = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        if (folder.empty()) continue;
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::absolute(path_from_utf8(folder), ec) / name;
        if (ec) continue;
        if (runnable_as_named && is_file(base)) return utf8_from_path(base);
        for (const std::wstring& extension : extensions) {
            std::filesystem::path candidate = base;
            candidate += extension;
            if (is_file(candidate)) return utf8_from_path(candidate);
        }
    }
    return make_error("program not found");
}

bool is_batch_script(const std::string& file) {
    const std::wstring extension = path_from_utf8(file).extension().wstring();
    return same_ignoring_case(extension, L".bat") || same_ignoring_case(extension, L".cmd");
}

}  // namespace

// getenv would give the ANSI code page's bytes, and a folder on PATH under a
// profile named "张三" cannot be spelled in it.
std::optional<std::string> own_path_variable() {
    if (const auto value = own_variable(L"PATH")) return win::utf8(*value);
    return std::nullopt;
}

Result<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path_variable) {
    Result<std::string> found = find_program(program, path_variable);
    // CreateProcessW would hand a script to cmd, which reads its arguments
    // again: "%OS%" expanded, "&" starting another command.
    if (found && is_batch_script(found.value())) {
        return make_error("the program found is a batch script (.bat or .cmd), which is never started: " +
                          found.value());
    }
    return found;
}

}  // namespace mirevale::process::detail
