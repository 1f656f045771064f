#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "shell/update.h"
#include "shell/update_manifest.h"

namespace mirevale::shell {

std::optional<UpdateDownload> platform_download(const UpdateDownloads& downloads) { return downloads.windows; }

FileNameRules platform_file_name_rules() { return FileNameRules::Windows; }

// The user's Downloads known folder as the system reports it, with its own
// backslashes (explorer misreads forward slashes) and no stand-in folder when
// the system has none: then nothing is opened and the caller says so.
std::optional<std::filesystem::path> downloads_folder() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') folder = std::filesystem::path(raw);
    CoTaskMemFree(raw);
    return folder;
}

// The process runner starts explorer from the Windows folder by its full
// path, never a copy found in the current folder.
std::string folder_opener_program() { return "explorer"; }

}  // namespace mirevale::shell
