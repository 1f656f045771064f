// The per-user downloads folder on Linux (XDG user folders) and macOS.
#include <QStandardPaths>
#include <QString>

#include "shell/update.h"

namespace mirevale::shell {

std::optional<std::filesystem::path> downloads_folder() {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (location.isEmpty()) return std::nullopt;
    return std::filesystem::path(location.toStdString());
}

}  // namespace mirevale::shell
