#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace mirevale::process {
namespace {

struct ToolCase {
    std::string program;
    std::string system_folder;
    std::string windows_folder;
    std::optional<std::string> path;
};

TEST(SystemToolPath, SystemToolsByFullPathOthersLookedUp) {
    const std::string sys = "C:\\Windows\\system32";
    const std::string win = "C:\\Windows";
    const std::vector<ToolCase> cases = {
        {"powershell", sys, win, "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {"cmd", sys, win, "C:\\Windows\\system32\\cmd.exe"},
        // explorer lives in the Windows folder itself, not in system32.
        {"explorer", sys, win, "C:\\Windows\\explorer.exe"},
        // Windows names are case-insensitive and ".exe" is optional.
        {"PowerShell.EXE", sys, win, "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {"CMD", sys, win, "C:\\Windows\\system32\\cmd.exe"},
        {"Explorer.exe", sys, win, "C:\\Windows\\explorer.exe"},
        // A trailing separator is not doubled; non-ASCII folders are kept as they are.
        {"cmd", "D:\\", "D:\\", "D:\\cmd.exe"},
        {"explorer", sys, "E:\\Fen\xC3\xAAtres", "E:\\Fen\xC3\xAAtres\\explorer.exe"},
        // An unknown folder: still a system tool, which then counts as not found
        // rather than being searched for elsewhere.
        {"cmd", "", win, ""},
        {"powershell", "", win, ""},
        {"explorer", sys, "", ""},
        // Anything else is not a system tool.
        {"pwsh", sys, win, std::nullopt},
        {"cmd.com", sys, win, std::nullopt},
        {"cmdx", sys, win, std::nullopt},
        {".exe", sys, win, std::nullopt},
        {"", sys, win, std::nullopt},
        {"C:\\Windows\\system32\\cmd.exe", sys, win, std::nullopt},
        {".\\cmd.exe", sys, win, std::nullopt},
        {"cmd ", sys, win, std::nullopt},
        {"AcroRd32.exe", sys, win, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("program \"" + c.program + "\" in \"" + c.system_folder + "\" / \"" + c.windows_folder + "\"");
        EXPECT_EQ(system_tool_path(c.program, c.system_folder, c.windows_folder), c.path);
    }
}

}  // namespace
}  // namespace mirevale::process
