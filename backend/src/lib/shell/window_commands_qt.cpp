// The window host over the program's real QWidget window.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>

#include <functional>
#include <thread>

#include "shell/window_commands.h"

namespace mirevale::shell {

namespace {

bool on_main_thread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

class QtWindow final : public Window {
public:
    explicit QtWindow(QWidget* widget) : widget_(widget) {}

    Status show() override {
        return request([](QWidget& w) { w.show(); });
    }

    Status hide() override {
        return request([](QWidget& w) {
            // Without a tray host a hidden window could never be shown again:
            // keep it on the task bar, minimised.
            if (QSystemTrayIcon::isSystemTrayAvailable()) {
                w.hide();
            } else {
                w.showMinimized();
            }
        });
    }

    Status unminimize() override {
        return request([](QWidget& w) {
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

std::shared_ptr<WindowHost> make_qt_window_host(QWidget* window) { return std::make_shared<QtWindowHost>(window); }

}  // namespace mirevale::shell
