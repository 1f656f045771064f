// The one object that the page talks to through QWebChannel, as "bridge".
// The page calls invoke(callId, command, argsJson); every call is answered once
// by settled(callId, ok, payloadJson), whose payload is the JSON value on
// success or the error text as a JSON string on failure. Application events
// go out as event(name, payloadJson). JSON crosses as text so the backend
// parses exactly what the page sent.
//
// The program's own commands go to the command registry; names of the form
// "plugin:<module>|<command>" pass the permission gate first.
#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "shell/registry.h"
#include "support/result.h"

class QWebEnginePage;

namespace mirevale::shell {

class Bridge : public QObject {
    Q_OBJECT
public:
    // The signal `event` hides QObject::event otherwise.
    using QObject::event;

    // `page` is the page the channel is installed on (may be set later); calls
    // are answered only while it shows the packaged page. `window_label` names
    // its window.
    Bridge(CommandRegistry& registry, QWebEnginePage* page, QString window_label, QObject* parent = nullptr);

    // Shows a desktop notification (the tray icon's message); an error when it
    // cannot be shown, so that the page falls back to an alert.
    void set_notifier(std::function<Status(const QString& title, const QString& body)> notifier);
    // Opens an address with the system's default program.
    void set_url_opener(std::function<bool(const QUrl&)> opener);

    // The page whose address decides whether a call is answered.
    void set_page(QWebEnginePage* page);
    // Tests: where the calling page's address comes from, without a web engine.
    void set_page_url_source(std::function<std::string()> source) { page_url_ = std::move(source); }

    // Opens an address that the page links to in the system's browser, within
    // the opener's scope (mailto:, tel:, http:, https:). False when refused.
    bool open_external(const QUrl& url);

    // Sends an application event to the page.
    Status emit_app_event(const std::string& name, const nlohmann::json& payload);

public slots:
    void invoke(const QString& callId, const QString& command, const QString& argsJson);

signals:
    void settled(const QString& callId, bool ok, const QString& payloadJson);
    void event(const QString& name, const QString& payloadJson);

private:
    Reply run_plugin_command(const std::string& command, const nlohmann::json& args);
    void answer(const QString& call_id, const Reply& reply);

    CommandRegistry& registry_;
    std::function<std::string()> page_url_;
    QString window_label_;
    std::function<Status(const QString&, const QString&)> notifier_;
    std::function<bool(const QUrl&)> url_opener_;
    int next_listener_id_ = 1;
};

}  // namespace mirevale::shell
