// Launch at login on Windows: a value under the current user's Run key.
#include <QSettings>
#include <QString>

#include "shell/autostart.h"

namespace mirevale::shell {

namespace {

// With the native format this path names the registry key itself.
const char* const kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKeyAutostart final : public AutostartPlugin {
public:
    explicit RunKeyAutostart(AutostartSettings settings) : settings_(std::move(settings)) {}

    Status enable() override {
        QSettings run(kRunKey, QSettings::NativeFormat);
        run.setValue(name(), QString::fromStdString(run_key_command(settings_)));
        // sync writes the change out at once, so status reports a failure here rather than at
        // destruction.
        run.sync();
        if (run.status() != QSettings::NoError) return make_error("could not write the Run key");
        return ok_status();
    }

    Status disable() override {
        QSettings run(kRunKey, QSettings::NativeFormat);
        run.remove(name());
        run.sync();
        if (run.status() != QSettings::NoError) return make_error("could not write the Run key");
        return ok_status();
    }

    Result<bool> is_enabled() override {
        QSettings run(kRunKey, QSettings::NativeFormat);
        // Only the value's presence is checked, not whether it holds the current command.
        return run.contains(name());
    }

private:
    // The Run value is named after app_name, not entry_id.
    QString name() const { return QString::fromStdString(settings_.app_name); }
    AutostartSettings settings_;
};

}  // namespace

std::unique_ptr<AutostartPlugin> make_platform_autostart(const AutostartSettings& settings) {
    return std::make_unique<RunKeyAutostart>(settings);
}

}  // namespace mirevale::shell
