#include "web/scheme_handler.h"

#include <QBuffer>
#include <QByteArray>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "web/app_context.h"

namespace mirevale::web {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the page is a secure context; Local: only this program serves it;
    // CORS-enabled: module scripts of the page load across its own origin.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

AppSchemeHandler::AppSchemeHandler(const PageStore& store, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), store_(store) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != kAppHost) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // The encoded form keeps the percent escapes for the lookup to decode itself.
    const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
    auto served = resolve_request(store_, std::string_view(path.constData(), static_cast<std::size_t>(path.size())));
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(reinterpret_cast<const char*>(served.value().body.data()),
                    static_cast<qsizetype>(served.value().body.size()));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(served.value().content_type), buffer);
}

}  // namespace mirevale::web
