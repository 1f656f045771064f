/*
 * Gives the macOS build the manifest's macos entry, the POSIX file-name rules and "open" as its
 * folder opener.
 */
#include "shell/update.h"
#include "shell/update_manifest.h"

namespace mirevale::shell {

std::optional<UpdateDownload> platform_download(const UpdateDownloads& downloads) { return downloads.macos; }

FileNameRules platform_file_name_rules() { return FileNameRules::Posix; }

std::string folder_opener_program() { return "open"; }

}  // namespace mirevale::shell
