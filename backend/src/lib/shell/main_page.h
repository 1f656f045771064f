// The page of the window `main`. It shows the packaged page and nothing else:
// navigation to any other address is refused, and a link the page opens
// (in place or in a new window) goes to the system's browser instead, within
// the opener's scope.
#pragma once

#include <functional>

#include <QUrl>
#include <QWebEnginePage>

class QWidget;

namespace mirevale::shell {

using ExternalOpener = std::function<bool(const QUrl&)>;

class MainPage : public QWebEnginePage {
    Q_OBJECT
public:
    MainPage(QWebEngineProfile* profile, ExternalOpener open_external, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    ExternalOpener open_external_;
};

// Refuses files dragged onto the view: the web engine's child widgets accept
// drops on their own, so the filter covers them as they come.
void refuse_drops(QWidget& view);

// True for an address of the packaged page (scheme app, the program's host).
bool is_packaged_page(const QUrl& url);

}  // namespace mirevale::shell
