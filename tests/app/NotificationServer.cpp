/*
 * Serves the desktop notification D-Bus interface on the session bus for the tests. It registers
 * an object at the standard path and name, records each Notify call with the id it returns, and
 * counts capability queries. On demand it emits the ActionInvoked and NotificationClosed signals a
 * desktop would send. The constructor connects and registers, and Registered reports whether every
 * step succeeded; the destructor unregisters and drops the connection.
 */
#include "NotificationServer.h"

#include <QDBusMessage>

namespace tlv::test {

namespace {
// The service name and object path that the freedesktop notification specification defines.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// Each server gets a connection of its own, so one test's server leaves nothing behind on the
// next test's bus.
QString nextConnectionName() {
    // The counter persists for the whole process, so each server gets a distinct connection name.
    static int count = 0;
    return QStringLiteral("tolvane-test-notifications-%1").arg(++count);
}
} // namespace

TNotificationServer::TNotificationServer(QStringList capabilities)
    : m_connectionName(nextConnectionName()),
      m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName)),
      m_capabilities(std::move(capabilities)) {
    // Each step runs only if the previous one succeeded; ExportAllSlots publishes the public slots
    // as D-Bus methods.
    m_registered = m_bus.isConnected() &&
                   m_bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
                   m_bus.registerService(kService);
}

TNotificationServer::~TNotificationServer() {
    if (m_bus.isConnected()) {
        m_bus.unregisterService(kService);
        m_bus.unregisterObject(kPath);
    }
    // The named connection is dropped even when it never connected, freeing its name.
    QDBusConnection::disconnectFromBus(m_connectionName);
}

uint TNotificationServer::Notify(const QString& appName, uint replacesID, const QString& appIcon,
                                 const QString& summary, const QString& body,
                                 const QStringList& actions, const QVariantMap& hints,
                                 int expireTimeout) {
    // A replaced notification keeps its id, as the desktop's services do.
    const uint id = replacesID != 0 ? replacesID : m_nextID++;
    // Every call is kept, including replacements, so tests can count and inspect them all.
    m_calls.append({appName, replacesID, appIcon, summary, body, actions, hints, expireTimeout, id});
    return id;
}

QStringList TNotificationServer::GetCapabilities() {
    ++m_capabilityQueries;
    return m_capabilities;
}

// Reason 3 is the specification's code for a notification closed by a CloseNotification call.
void TNotificationServer::CloseNotification(uint id) { Close(id, 3); }

QString TNotificationServer::GetServerInformation(QString& vendor, QString& version,
                                                  QString& specVersion) {
    vendor = QStringLiteral("Tolvane tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("stub");
}

void TNotificationServer::InvokeAction(uint id, const QString& key) {
    // The client receives this as though the user had clicked that action on notification id.
    emitSignal(QStringLiteral("ActionInvoked"), {id, key});
}

void TNotificationServer::Close(uint id, uint reason) {
    emitSignal(QStringLiteral("NotificationClosed"), {id, reason});
}

void TNotificationServer::emitSignal(const QString& name, const QList<QVariant>& arguments) {
    // The signal is sent from kPath with the service name as its interface, as clients subscribe
    // to it.
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kService, name);
    signal.setArguments(arguments);
    m_bus.send(signal);
}

} // namespace tlv::test
