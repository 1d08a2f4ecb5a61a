#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>

namespace tlv {

// One running desktop program per database. The first start holds a lock file beside the
// database and listens on a local socket named after it; a later start finds the lock taken,
// asks the first one over the socket to come to the front, and ends.
class TSingleInstance : public QObject {
public:
    enum class Claim {
        First,      // this process runs the database
        HandedOver, // another process runs it and has come to the front
        NoAnswer,   // another process holds the lock but does not answer
    };

    explicit TSingleInstance(const QString& databaseFile);

    // Takes the lock or hands over to its holder; waits a few seconds at most.
    Claim ClaimDatabase();

    // Runs on the GUI thread when a later start asks this (first) process to come forward.
    void SetActivationHandler(std::function<void()> handler) { m_activate = std::move(handler); }

    // The socket's name: the same for every start on this database by this user.
    static QString ServerName(const QString& databaseFile);

private:
    bool listen();
    void answer();

    QString m_serverName;
    QLockFile m_lock;
    QLocalServer m_server;
    std::function<void()> m_activate;
};

} // namespace tlv
