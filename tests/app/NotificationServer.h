#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace tlv::test {

// A desktop notification service of our own on the test's session bus (the suite runs under
// dbus-run-session): it owns org.freedesktop.Notifications on a bus connection of its own,
// records every Notify call and sends ActionInvoked as a desktop would when the user clicks.
// The program's calls reach it through the bus daemon like any other service's; it answers on
// the same thread's event loop, so a test spins the loop (QTRY_*) to see them.
class TNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct TCall {
        QString AppName;
        uint ReplacesID = 0;
        QString AppIcon;
        QString Summary;
        QString Body;
        QStringList Actions;
        QVariantMap Hints;
        int ExpireTimeout = 0;
        uint ID = 0; // what the service answered
    };

    // Connects to the session bus and takes the service's name; `capabilities` is what
    // GetCapabilities answers.
    explicit TNotificationServer(QStringList capabilities = {"actions", "body"});
    ~TNotificationServer() override;

    // Whether the name was taken (false: no session bus, or another owner).
    bool Registered() const { return m_registered; }

    // The user clicked the action `key` of notification `id`.
    void InvokeAction(uint id, const QString& key);
    // The notification went away (reason 2: dismissed by the user).
    void Close(uint id, uint reason = 2);

    const QList<TCall>& Calls() const { return m_calls; }
    int CapabilityQueries() const { return m_capabilityQueries; }

public slots:
    uint Notify(const QString& appName, uint replacesID, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    QStringList GetCapabilities();
    void CloseNotification(uint id);
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    void emitSignal(const QString& name, const QList<QVariant>& arguments);

    QString m_connectionName;
    QDBusConnection m_bus;
    QStringList m_capabilities;
    bool m_registered = false;
    QList<TCall> m_calls;
    int m_capabilityQueries = 0;
    uint m_nextID = 1;
};

} // namespace tlv::test
