// The update manifest offers files for macOS and Windows only: nothing to
// download for a Linux build. Folders open in the desktop's file browser.
#include "shell/update.h"
#include "shell/update_manifest.h"

namespace mirevale::shell {

std::optional<UpdateDownload> platform_download(const UpdateDownloads&) { return std::nullopt; }

FileNameRules platform_file_name_rules() { return FileNameRules::Posix; }

std::string folder_opener_program() { return "xdg-open"; }

}  // namespace mirevale::shell
