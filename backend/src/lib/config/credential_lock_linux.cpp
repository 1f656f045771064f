#include "config/credential_lock.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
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

namespace {

// The locked items among those filed under the entry's attributes; nothing
// when the Secret Service did not answer.
std::optional<QList<QDBusObjectPath>> locked_items(const std::string& service, const std::string& account) {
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
    return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
}

}  // namespace

std::optional<std::string> locked_entry_cause(const std::string& service, const std::string& account) {
    const auto locked = locked_items(service, account);
    if (!locked || locked->isEmpty()) return std::nullopt;
    return "the keyring that holds it is locked and was not unlocked";
}

bool entry_locked(const std::string& service, const std::string& account) {
    const auto locked = locked_items(service, account);
    return locked && !locked->isEmpty();
}

// The keychain library writes into the collection behind the alias "default".
// A locked one is unlocked through its prompt during the write, and a missing
// one is created through a prompt for its new password: both would take the
// keyboard from whatever the person is typing.
std::optional<std::string> write_needs_unlock() {
    const QString service = QStringLiteral("org.freedesktop.secrets");
    QDBusMessage alias = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage found = QDBusConnection::sessionBus().call(alias, QDBus::Block, kSearchTimeoutMs);
    // No Secret Service to ask: the write fails on its own, without a prompt.
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 1) return std::nullopt;
    const QString path = qdbus_cast<QDBusObjectPath>(found.arguments().at(0)).path();
    if (path.isEmpty() || path == QStringLiteral("/")) return "the keyring has no default collection yet";

    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage locked = QDBusConnection::sessionBus().call(get, QDBus::Block, kSearchTimeoutMs);
    if (locked.type() != QDBusMessage::ReplyMessage || locked.arguments().size() != 1) return std::nullopt;
    if (!qdbus_cast<QDBusVariant>(locked.arguments().at(0)).variant().toBool()) return std::nullopt;
    return "the keyring is locked";
}

}  // namespace mirevale::credentials::detail
