// Serves the packaged page to the window under the scheme `app:` from memory.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "web/page_store.h"

namespace mirevale::web {

// Registers the scheme `app` with the engine. Must run before QApplication exists.
void register_app_scheme();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    explicit AppSchemeHandler(const PageStore& store, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const PageStore& store_;
};

}  // namespace mirevale::web
