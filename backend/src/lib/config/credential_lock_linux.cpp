#include "config/credential_lock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QList>
#include <QMap>
#include <QString>

namespace mirevale::credentials::detail {
namespace {

using Attributes = QMap<QString, QString>;

// The Secret Service matches attributes of locked items too and lists those
// items apart, without unlocking anything.
constexpr int kSearchTimeoutMs = 10000;

}  // namespace

std::optional<std::string> locked_entry_cause(const std::string& service, const std::string& account) {
    static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    (void)registered;
    QDBusMessage search =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
                                       QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // The attributes under which the keychain library files the entry.
    const Attributes attributes{{QStringLiteral("server"), QString::fromStdString(service)},
                                {QStringLiteral("user"), QString::fromStdString(account)}};
    search << QVariant::fromValue(attributes);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(search, QDBus::Block, kSearchTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) return std::nullopt;
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    if (locked.isEmpty()) return std::nullopt;
    return "the keyring that holds it is locked and was not unlocked";
}

}  // namespace mirevale::credentials::detail
