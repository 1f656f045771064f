// Where Windows keeps the system tools the program starts. Pure, so it builds
// and is tested on every platform; process_windows.cpp supplies the folders.
#include <array>
#include <cstddef>

#include "support/process.h"

namespace mirevale::process {
namespace {

struct SystemTool {
    std::string_view name;            // lower case, without ".exe"
    bool in_windows_folder;           // else in the system folder
    std::string_view relative_path;  // below that folder, backslash separated
};

constexpr std::array<SystemTool, 3> kSystemTools = {{
    {"powershell", false, "WindowsPowerShell\\v1.0\\powershell.exe"},
    {"cmd", false, "cmd.exe"},
    {"explorer", true, "explorer.exe"},
}};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string joined(std::string_view folder, std::string_view relative) {
    std::string path(folder);
    if (path.back() != '\\' && path.back() != '/') path += '\\';
    path += relative;
    return path;
}

}  // namespace

std::optional<std::string> system_tool_path(std::string_view program, std::string_view system_folder,
                                            std::string_view windows_folder) {
    std::string_view name = program;
    constexpr std::string_view kExe = ".exe";
    if (name.size() > kExe.size() && equals_ignoring_ascii_case(name.substr(name.size() - kExe.size()), kExe)) {
        name.remove_suffix(kExe.size());
    }
    for (const SystemTool& tool : kSystemTools) {
        if (!equals_ignoring_ascii_case(name, tool.name)) continue;
        const std::string_view folder = tool.in_windows_folder ? windows_folder : system_folder;
        if (folder.empty()) return std::string();
        return joined(folder, tool.relative_path);
    }
    return std::nullopt;
}

}  // namespace mirevale::process
