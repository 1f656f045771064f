#include <cstdlib>

#include "shell/update.h"
#include "shell/update_manifest.h"

namespace mirevale::shell {

std::optional<UpdateDownload> platform_download(const UpdateDownloads& downloads) { return downloads.windows; }

// By its full path: a bare name would be looked up in the current folder first.
std::string folder_opener_program() {
    const char* root = std::getenv("SystemRoot");
    return std::string(root != nullptr && root[0] != '\0' ? root : "C:\\Windows") + "\\explorer.exe";
}

}  // namespace mirevale::shell
