// The window host over the program's real QWidget window.
#include <QBackingStore>
#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QMetaObject>
#include <QPointer>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <thread>

#include "shell/window_commands.h"

namespace mirevale::shell {

namespace {

std::optional<bool> tray_host_override;

bool tray_host_present() { return tray_host_override.value_or(QSystemTrayIcon::isSystemTrayAvailable()); }

bool on_main_thread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void hide_now(QWidget& window) {
    // Without a tray host a hidden window could never be shown again: keep it
    // on the task bar, minimised.
    if (tray_host_present()) {
        window.hide();
    } else {
        window.showMinimized();
    }
}

bool out_of_sight(const QWidget& window) { return !window.isVisible() || window.isMinimized(); }

// A window hidden to the tray can stay hidden for a whole service, yet at full
// size it would keep five window-sized frames (about 4 MB each at the default
// size): the engine's two, the copy the page's view draws from, the view's own
// image and the window's backing store. So hiding first shrinks the page's view
// to one pixel and lets the engine draw once at that size, which replaces its
// frames with tiny ones, then hides the window and shrinks its backing store.
// Whatever shows the window again (the tray, the task bar, a command) gives the
// view the window's size back before the window is drawn; the backing store
// grows back on the first paint by itself. The page keeps running throughout.
class HiddenWindowTrim final : public QObject {
public:
    // The engine has drawn at the new size once no frame came for this long.
    static constexpr int kQuietMs = 120;
    // An engine that keeps drawing does not hold the hide back longer.
    static constexpr int kLimitMs = 750;
    static constexpr int kBackingStoreDelayMs = 1000;
    // A window manager takes a minimised window off the screen well within this.
    static constexpr int kMinimiseCheckMs = 1000;

    static HiddenWindowTrim& of(QWidget& window) {
        const QString name = QStringLiteral("mirevale-hidden-window-trim");
        if (auto* found = dynamic_cast<HiddenWindowTrim*>(
                window.findChild<QObject*>(name, Qt::FindDirectChildrenOnly))) {
            return *found;
        }
        auto* trim = new HiddenWindowTrim(window);
        trim->setObjectName(name);
        return *trim;
    }

    void hide() {
        if (pending_) return;  // already on its way out
        // Without a tray host the window goes to the task bar instead, page
        // and all (see minimise()).
        if (!tray_host_present()) {
            minimise();
            return;
        }
        QQuickWidget* view = page_view();
        if (view == nullptr || out_of_sight(*window_) || !view->isVisible()) {
            hide_now(*window_);
            release_backing_store_soon();
            return;
        }
        pending_ = true;
        shrunk_ = true;
        rendered_ = connect(view->quickWindow(), &QQuickWindow::afterRendering, this, [this] { quiet_.start(); });
        quiet_.start();
        limit_.start();
        view->resize(1, 1);
    }

    // Gives the view the window's size again and drops a hide still waiting
    // for the engine: a show asked for after a hide wins.
    void restore() {
        stop_waiting();
        if (!shrunk_) return;
        shrunk_ = false;
        if (QLayout* layout = window_->layout()) {
            layout->invalidate();
            layout->activate();
        } else if (QQuickWidget* view = page_view()) {
            view->setGeometry(window_->rect());
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Show) restore();
        return false;
    }

private:
    explicit HiddenWindowTrim(QWidget& window) : QObject(&window), window_(&window) {
        quiet_.setSingleShot(true);
        quiet_.setInterval(kQuietMs);
        limit_.setSingleShot(true);
        limit_.setInterval(kLimitMs);
        connect(&quiet_, &QTimer::timeout, this, &HiddenWindowTrim::finish_hide);
        connect(&limit_, &QTimer::timeout, this, &HiddenWindowTrim::finish_hide);
        window.installEventFilter(this);
    }

    // The web view draws the page through a Qt Quick widget of its own.
    QQuickWidget* page_view() const { return window_->findChild<QQuickWidget*>(); }

    void stop_waiting() {
        pending_ = false;
        quiet_.stop();
        limit_.stop();
        disconnect(rendered_);
    }

    void finish_hide() {
        if (!pending_) return;
        stop_waiting();
        // The tray host went away meanwhile: minimised, the page keeps its size (see hide()).
        if (!tray_host_present()) {
            minimise();
            return;
        }
        hide_now(*window_);
        release_backing_store_soon();
    }

    // Minimising is the window manager's work: with none (a bare X server) the
    // window stays on screen, while the engine, told it is minimised, stops
    // drawing the page. So the page keeps its size, and a window still on
    // screen a moment later is shown as it was, drawn and usable.
    void minimise() {
        restore();
        window_->showMinimized();
        QTimer::singleShot(kMinimiseCheckMs, this, [this] {
            QWindow* handle = window_->windowHandle();
            if (window_->isMinimized() && handle != nullptr && handle->isExposed()) {
                window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
            }
        });
    }

    // Hiding queues a last paint of the window (a window manager that is
    // missing leaves a minimised window mapped, and Qt paints it), which would
    // grow the store again: shrink it once that has passed.
    void release_backing_store_soon() {
        QTimer::singleShot(kBackingStoreDelayMs, this, [this] {
            if (!out_of_sight(*window_) || pending_) return;
            if (QBackingStore* store = window_->backingStore()) store->resize(QSize(1, 1));
        });
    }

    QWidget* window_;
    QTimer quiet_;
    QTimer limit_;
    QMetaObject::Connection rendered_;
    bool pending_ = false;
    bool shrunk_ = false;
};

class QtWindow final : public Window {
public:
    explicit QtWindow(QWidget* widget) : widget_(widget) {}

    Status show() override {
        return request([](QWidget& w) {
            HiddenWindowTrim::of(w).restore();
            w.show();
        });
    }

    Status hide() override {
        return request([](QWidget& w) { HiddenWindowTrim::of(w).hide(); });
    }

    Status unminimize() override {
        return request([](QWidget& w) {
            HiddenWindowTrim::of(w).restore();
            if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
        });
    }

    Status focus() override {
        return request([](QWidget& w) {
            w.raise();
            w.activateWindow();
        });
    }

    Status set_always_on_top(bool on_top) override {
        return request([on_top](QWidget& w) {
            const bool was_visible = w.isVisible();
            w.setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
            // Changing window flags hides a widget; put it back as it was.
            if (was_visible) w.show();
        });
    }

    Result<bool> is_visible() override {
        if (on_main_thread()) {
            if (!widget_) return make_error("window is gone");
            return widget_->isVisible();
        }
        QPointer<QWidget> target = widget_;
        if (!target) return make_error("window is gone");
        bool visible = false;
        if (!QMetaObject::invokeMethod(
                target, [&visible, target] { visible = target && target->isVisible(); },
                Qt::BlockingQueuedConnection)) {
            return make_error("the event loop has ended");
        }
        return visible;
    }

private:
    // Carried out at once on the main thread, otherwise posted to its event
    // loop without waiting; fails only when it cannot be handed over.
    Status request(std::function<void(QWidget&)> action) {
        QPointer<QWidget> target = widget_;
        if (!target) return make_error("window is gone");
        if (on_main_thread()) {
            action(*target);
            return ok_status();
        }
        if (!QMetaObject::invokeMethod(
                target,
                [target, action = std::move(action)] {
                    if (target) action(*target);
                },
                Qt::QueuedConnection)) {
            return make_error("the event loop has ended");
        }
        return ok_status();
    }

    QPointer<QWidget> widget_;
};

class QtWindowHost final : public WindowHost {
public:
    explicit QtWindowHost(QWidget* window) : window_(window) {}

    std::shared_ptr<Window> first_window() override {
        if (!window_) return nullptr;
        return std::make_shared<QtWindow>(window_.data());
    }

    Status set_activation_policy(ActivationPolicy policy) override { return apply_activation_policy(policy); }

    void wait(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

private:
    QPointer<QWidget> window_;
};

}  // namespace

void override_tray_host_for_testing(std::optional<bool> present) { tray_host_override = present; }

std::shared_ptr<WindowHost> make_qt_window_host(QWidget* window) { return std::make_shared<QtWindowHost>(window); }

}  // namespace mirevale::shell
