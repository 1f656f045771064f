// TEST ONLY: see smoke_hook.h.
#include "shell/smoke_hook.h"

#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/bridge.h"
#include "shell/tray.h"

namespace mirevale::shell {

namespace {

void say(const QString& line) {
    std::printf("smoke: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Uses the channel itself unless the page already does (two QWebChannel
// clients cannot share one transport); then the page's own first call counts.
const char* const kSmokeScript = R"JS(
(function () {
  var t = window.qt && window.qt.webChannelTransport;
  if (!t || typeof QWebChannel !== 'function') return 'no-channel';
  if (t.onmessage) return 'page-owns-channel';
  new QWebChannel(t, function (ch) {
    ch.objects.bridge.invoke('smoke-1', 'greet', JSON.stringify({ name: 'smoke' }));
  });
  return 'call-sent';
})()
)JS";

// Ends the program the way the word in `cue` says, once that file exists.
void end_on_cue(QWebEngineView& view, const QString& cue) {
    auto* watch = new QTimer(&view);
    QObject::connect(watch, &QTimer::timeout, &view, [watch, cue, &view] {
        QFile file(cue);
        if (!file.open(QIODevice::ReadOnly)) return;
        const QByteArray word = file.readAll().trimmed();
        watch->stop();
        say("cue " + QString::fromUtf8(word));
        if (word == "close") {
            view.close();
        } else {
            handle_tray_menu_item("quit");
        }
    });
    watch->start(20);
}

}  // namespace

void install_smoke_hook_if_requested(QWebEngineView& view, QWebEnginePage& page, Bridge& bridge) {
    if (qEnvironmentVariableIsEmpty("MIREVALE_SMOKE_TEST")) return;
    const QString requested = qEnvironmentVariable("MIREVALE_SMOKE_TEST");
    if (requested.startsWith(QLatin1String("cue:"))) {
        end_on_cue(view, requested.mid(4));
        return;
    }

    // Quits once the page has loaded and at least one call has been answered,
    // whichever comes last, after a short pause to show further answers.
    struct Progress {
        bool loaded = false;
        bool answered = false;
        bool quitting = false;
    };
    auto progress = std::make_shared<Progress>();
    // How the run ends: "close" closes the window; "hide" hides it through the
    // tray first and quits a second later; anything else quits through the tray.
    const QString mode = qEnvironmentVariable("MIREVALE_SMOKE_TEST");
    auto quit_when_done = [progress, mode, &view] {
        if (!progress->loaded || !progress->answered || progress->quitting) return;
        progress->quitting = true;
        if (mode == QLatin1String("close")) {
            QTimer::singleShot(500, &view, [&view] { view.close(); });
            return;
        }
        if (mode == QLatin1String("hide")) {
            QTimer::singleShot(500, &view, [&view] {
                handle_tray_menu_item("hide");
                QTimer::singleShot(1000, &view, [&view] {
                    say(QStringLiteral("running after hide visible=%1").arg(view.isVisible() ? "true" : "false"));
                    handle_tray_menu_item("quit");
                });
            });
            return;
        }
        // Quit the way the operator does, through the tray menu's item.
        QTimer::singleShot(500, [] { handle_tray_menu_item("quit"); });
    };

    QObject::connect(&page, &QWebEnginePage::loadFinished, &page, [&view, &page, progress, quit_when_done](bool ok) {
        say(QStringLiteral("loaded ok=%1 url=%2").arg(ok ? "true" : "false", page.url().toString()));
        say(QStringLiteral("window %1 visible=%2 size=%3x%4 title=%5")
                .arg(view.objectName(), view.isVisible() ? "true" : "false")
                .arg(view.width())
                .arg(view.height())
                .arg(view.windowTitle()));
        page.runJavaScript(QString::fromUtf8(kSmokeScript), QWebEngineScript::MainWorld,
                           [](const QVariant& result) { say("script " + result.toString()); });
        progress->loaded = true;
        quit_when_done();
    });
    QObject::connect(&bridge, &Bridge::settled, &bridge,
                     [progress, quit_when_done](const QString& id, bool ok, const QString& payload) {
                         say(QStringLiteral("settled %1 ok=%2 payload=%3").arg(id, ok ? "true" : "false", payload));
                         progress->answered = true;
                         quit_when_done();
                     });
    // A bound on the whole run, so a broken start cannot hang the test.
    QTimer::singleShot(60000, [] {
        say("timed out");
        QCoreApplication::exit(3);
    });
}

}  // namespace mirevale::shell
