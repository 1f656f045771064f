#include "shell/main_page.h"

#include <QChildEvent>
#include <QEvent>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWidget>

#include "web/app_context.h"

namespace mirevale::shell {

namespace {

// Receives the first navigation of a window the page asked for, hands its
// address to the opener and goes away; no second window is ever shown.
class ExternalLinkPage : public QWebEnginePage {
public:
    ExternalLinkPage(QWebEngineProfile* profile, ExternalOpener open_external, QObject* parent)
        : QWebEnginePage(profile, parent), open_external_(std::move(open_external)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        if (open_external_) open_external_(url);
        deleteLater();
        return false;
    }

private:
    ExternalOpener open_external_;
};

// Refuses every request of the page for a file: address.
class FileRequestRefuser : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (info.requestUrl().isLocalFile()) info.block(true);
    }
};

class DropRefuser : public QObject {
public:
    using QObject::QObject;

    void cover(QWidget* widget) {
        widget->setAcceptDrops(false);
        widget->installEventFilter(this);
        for (QWidget* child : widget->findChildren<QWidget*>()) {
            child->setAcceptDrops(false);
            child->installEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop:
                event->ignore();
                return true;
            case QEvent::ChildPolished:
                if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) cover(child);
                return false;
            default: return QObject::eventFilter(watched, event);
        }
    }
};

}  // namespace

void refuse_drops(QWidget& view) {
    auto* refuser = new DropRefuser(&view);
    refuser->cover(&view);
}

bool is_packaged_page(const QUrl& url) {
    return url.scheme() == QLatin1String(web::kAppScheme) && url.host() == QLatin1String(web::kAppHost);
}

MainPage::MainPage(QWebEngineProfile* profile, ExternalOpener open_external, QObject* parent)
    : QWebEnginePage(profile, parent), open_external_(std::move(open_external)) {
    // The app: scheme is local, and the engine denies local content every request
    // to an http(s) origin unless this is on; the service then sees the page's
    // requests with the origin app://localhost under the usual CORS rules.
    settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    // Local content may read any file: URL by default (fetch, XHR, images); the
    // page never needs a file, and a script that found its way into it must not
    // read the disk. LocalContentCanAccessFileUrls cannot close this: it governs
    // every local URL, the page's own app: scripts included, and the page would
    // not start without them. The page's file: requests are refused instead.
    setUrlRequestInterceptor(new FileRequestRefuser(this));
}

bool MainPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (is_packaged_page(url)) return true;
    // A clicked link leaves the program for the system's browser; anything else
    // (scripted redirects, forms, frames) is simply refused.
    if (type == NavigationTypeLinkClicked && isMainFrame && open_external_) open_external_(url);
    return false;
}

QWebEnginePage* MainPage::createWindow(WebWindowType) {
    return new ExternalLinkPage(profile(), open_external_, this);
}

}  // namespace mirevale::shell
