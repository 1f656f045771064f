#include "shell/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "shell/bridge.h"
#include "shell/commands.h"
#include "shell/main_page.h"
#include "shell/registry.h"
#include "shell/smoke_hook.h"
#include "shell/tray.h"
#include "support/pools.h"
#include "web/app_context.h"
#include "web/page_store.h"
#include "web/scheme_handler.h"

namespace mirevale {

namespace shell {

namespace {

std::vector<std::string> split_switches(const std::string& flags) {
    std::vector<std::string> tokens;
    std::istringstream in(flags);
    for (std::string token; in >> token;) tokens.push_back(token);
    return tokens;
}

}  // namespace

std::string chromium_flags_without_throttling(const std::string& existing) {
    static const char* const kSwitches[] = {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                                            "--disable-backgrounding-occluded-windows"};
    static const std::string kFeaturesSwitch = "--disable-features=";
    static const std::string kFeature = "IntensiveWakeUpThrottling";

    std::vector<std::string> tokens = split_switches(existing);

    bool features_done = false;
    for (auto& token : tokens) {
        if (token.rfind(kFeaturesSwitch, 0) == 0 && !features_done) {
            // Chromium reads only one --disable-features list: extend the user's.
            if (token.find(kFeature) == std::string::npos) {
                token += (token.size() > kFeaturesSwitch.size() ? "," : "") + kFeature;
            }
            features_done = true;
        }
    }
    for (const char* s : kSwitches) {
        bool present = false;
        for (const auto& token : tokens) present = present || token == s;
        if (!present) tokens.emplace_back(s);
    }
    if (!features_done) tokens.push_back(kFeaturesSwitch + kFeature);

    std::string out;
    for (const auto& token : tokens) out += (out.empty() ? "" : " ") + token;
    return out;
}

std::string with_lean_engine_switches(const std::string& existing) {
    // Each is added unless a switch of the same name is already there.
    static const char* const kSwitches[] = {"--disable-gpu", "--no-unsandboxed-zygote", "--js-flags=--lite-mode"};
    const std::vector<std::string> tokens = split_switches(existing);
    auto name_of = [](const std::string& token) { return token.substr(0, token.find('=')); };
    std::string out = existing;
    for (const char* s : kSwitches) {
        const std::string wanted = s;
        bool present = false;
        for (const auto& token : tokens) present = present || name_of(token) == name_of(wanted);
        if (!present) out += (out.empty() ? "" : " ") + wanted;
    }
    return out;
}

namespace {

void set_if_unset(const char* name, const char* value) {
    if (qEnvironmentVariableIsEmpty(name)) qputenv(name, value);
}

// The one place where the engine's footprint is chosen (scripts/footprint.sh
// measures it). The page is one small form: drawing it in software costs
// nothing visible, while OpenGL pulled Mesa's llvmpipe (LLVM, the DRI driver
// and their heap, about 120 MB) into the main process. Off are Chromium's GPU
// compositing, the OpenGL scene graph of the view and GLX itself on X11; the
// engine's second, unsandboxed zygote (it only launches helpers that this
// program never starts: the GPU and network services run in process); and
// V8's optimising tiers, which the page's little script never needs. Each can
// still be set otherwise from the environment.
void choose_lean_engine() {
    set_if_unset("QT_QUICK_BACKEND", "software");
    set_if_unset("QT_XCB_GL_INTEGRATION", "none");
    // The page's 3 s poll must keep its pace while the window is hidden, hence
    // the throttling switches; then the lean ones, in one pass over the user's.
    const std::string flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            QByteArray::fromStdString(with_lean_engine_switches(chromium_flags_without_throttling(flags))));
}

// glibc gives each thread that allocates its own arena and keeps freed pages
// in them; with the engine's many threads and the pools', the main process held
// several MB of free heap while idle. Two arenas, set before any thread starts,
// and a periodic trim give those pages back (scripts/footprint.sh measures it).
void limit_heap_arenas() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
#endif
}

void trim_heap_periodically(QCoreApplication& app) {
#if defined(__GLIBC__)
    auto* timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, [] { malloc_trim(0); });
    timer->start(std::chrono::seconds(10));
#else
    (void)app;
#endif
}

// Asynchronous commands run on the worker pool; their answers come back to the
// main thread's event loop, which answers the page. Main-thread commands that
// run a tool run on a thread of their own, one at a time.
Executor qt_executor() {
    Executor executor;
    executor.run_async = [](std::function<void()> task) { worker_pool().post(std::move(task)); };
    executor.run_ordered = [](std::function<void()> task) {
        // Never destroyed: a tool may still run when the program ends.
        static ThreadPool* lane = new ThreadPool(0, 1);
        lane->post(std::move(task));
    };
    executor.to_main = [](std::function<void()> task) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;  // the program is ending; nobody is left to answer
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
    return executor;
}

// qwebchannel.js in the page's own world, before any of the page's scripts run.
Status inject_web_channel_script(QWebEnginePage& page) {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return make_error("qwebchannel.js is missing from Qt's resources");
    QWebEngineScript script;
    script.setName(QStringLiteral("qwebchannel"));
    script.setSourceCode(QString::fromUtf8(file.readAll()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page.scripts().insert(script);
    return ok_status();
}

QtMessageHandler handler_before_start = nullptr;

// Qt ends the process with abort() when it cannot start its platform plugin
// (no display to connect to, for one). While the application is being built, a
// fatal message is the framework's error: say so and end like any other start
// failure. Every other message goes where it went before.
void report_start_failure(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        const std::string line = "the application failed to run: " + message.toStdString() + "\n";
        std::fflush(stdout);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    if (handler_before_start != nullptr) handler_before_start(type, context, message);
}

void centre_on_screen(QWidget& window, QSize size) {
    window.resize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size);
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
}

// The pools' threads are never joined: a poll may still wait on a report or a
// print tool when the window goes. Static destructors and exit handlers (the
// log buffer, the TLS library's cleanup) would run under those threads, so
// the process ends without them, once the window, the engine and the tray are
// gone. The job journal makes ending at any moment safe.
[[noreturn]] void end_process(int code) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // the exit-time check that _Exit skips
#endif
    std::fflush(nullptr);
    std::_Exit(code);
}

int run_application(int argc, char** argv) {

    // All must happen before QApplication: the engine reads them once.
    limit_heap_arenas();
    web::register_app_scheme();
    choose_lean_engine();

    auto built = web::build_app_context();
    if (!built) {
        std::cerr << "the application context failed while it was being created: " << built.error() << std::endl;
        return 101;
    }
    const web::AppContext& context = built.value();

    handler_before_start = qInstallMessageHandler(report_start_failure);
    QApplication app(argc, argv);
    qInstallMessageHandler(handler_before_start);
    QApplication::setApplicationName(QString::fromStdString(context.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(context.version));
    // Closing the window ends the program; hiding it does not close it.
    QApplication::setQuitOnLastWindowClosed(true);
    const QIcon icon(QPixmap::fromImage(web::to_qimage(web::default_window_icon())));
    QApplication::setWindowIcon(icon);

    // Declaration order is destruction order in reverse: the view goes first,
    // then the page, then the profile, so the engine shuts down cleanly.
    web::AppSchemeHandler scheme_handler(web::packaged_page());
    QWebEngineProfile profile(QStringLiteral("mirevale-printer"));
    profile.installUrlSchemeHandler(web::kAppScheme, &scheme_handler);

    CommandRegistry registry(make_command_bodies(), qt_executor(), make_deferred_command_bodies());
    const QString window_label = QString::fromStdString(context.main_window.label);
    Bridge bridge(registry, nullptr, window_label);
    bridge.set_url_opener([](const QUrl& url) { return QDesktopServices::openUrl(url); });
    bridge.set_notifier(show_tray_message);
    QWebChannel channel;
    channel.registerObject(QStringLiteral("bridge"), &bridge);

    MainPage page(&profile, [&bridge](const QUrl& url) { return bridge.open_external(url); });
    bridge.set_page(&page);
    if (auto injected = inject_web_channel_script(page); !injected) {
        std::cerr << "the application context failed while it was being created: " << injected.error() << std::endl;
        return 101;
    }
    page.setWebChannel(&channel, QWebEngineScript::MainWorld);

    QWebEngineView view;
    view.setObjectName(window_label);
    view.setPage(&page);
    refuse_drops(view);
    view.setWindowTitle(QString::fromStdString(context.main_window.title));
    view.setWindowIcon(icon);
    centre_on_screen(view, QSize(context.main_window.width, context.main_window.height));

    install_smoke_hook_if_requested(view, page, bridge);

    view.setUrl(QUrl(QString::fromStdString(context.main_window.url)));
    view.show();
    view.raise();
    view.activateWindow();

    // The setup step runs once the event loop is ready, after the window exists.
    QTimer::singleShot(0, &app, [&app, &view, &bridge, &context, &icon] {
        SetupContext setup;
        setup.main_window = &view;
        setup.product_name = context.product_name;
        setup.icon = icon;
        setup.emit_app_event = [&bridge](const std::string& name, const nlohmann::json& payload) {
            return bridge.emit_app_event(name, payload);
        };
        if (auto status = run_setup_step(app, setup); !status) {
            std::cerr << "Failed to setup app: " << status.error() << std::endl;
            QCoreApplication::exit(101);
        }
    });

    trim_heap_periodically(app);
    const int code = QApplication::exec();
    release_tray();
    return code;
}

}  // namespace
}  // namespace shell

int run(int argc, char** argv) { shell::end_process(shell::run_application(argc, argv)); }

}  // namespace mirevale
