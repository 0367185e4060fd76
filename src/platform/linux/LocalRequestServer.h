#pragma once

// A one-line request socket in the user's private runtime folder: a client connects, sends
// one line, reads one answer line, and the connection ends. Any local program of the user
// can connect, so the server holds its ground: at most `maxConnections` at a time (a new
// one pushes out the one that has waited longest), each ended after `idleSeconds` without
// a whole line, lines bounded, and a listener that runs out of file descriptors frees one
// or pauses, logs it, and goes on listening instead of dying. Main thread.

#include "foundation/Clock.h"
#include "foundation/Lifetime.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace talvenor {

class LocalRequestServer {
public:
    // Gets one request line (without its line break) and returns the answer line.
    using Handler = std::function<QByteArray(const QByteArray& line)>;

    struct Limits {
        int maxConnections = 8;
        double idleSeconds = 5;
        qsizetype maxLineBytes = 16 * 1024;
        double retrySeconds = 1; // after the listener failed, or ran out of descriptors
    };

    // `logPrefix`: the component whose log lines these are ("AuthService").
    LocalRequestServer(QString path, QString logPrefix, Handler handler, Limits limits);
    ~LocalRequestServer();
    LocalRequestServer(const LocalRequestServer&) = delete;
    LocalRequestServer& operator=(const LocalRequestServer&) = delete;

    // Listens unless it does already. Refuses (false, logged) when another program already
    // answers on the path or the path cannot be bound; a socket file left by a program that
    // ended is replaced.
    bool listen();
    bool isListening() const { return listenFd_ >= 0; }
    int connectionCount() const { return int(connections_.size()); }
    const QString& path() const { return path_; }

    // The client's side, for a short-lived process before any event loop runs: connects,
    // sends `line`, and waits at most `timeoutMs` in all for the answer line. None when no
    // program listens or no answer came in time.
    static std::optional<QByteArray> ask(const QString& path, const QByteArray& line, int timeoutMs);
    // Whether a program answers connections on `path` now.
    static bool isAnswered(const QString& path);

private:
    struct Connection;
    void acceptReady();
    void readReady(Connection* connection);
    void close(Connection* connection);
    void closeListener();
    void pauseAccepting(const QString& why);

    QString path_;
    QString prefix_;
    Handler handler_;
    Limits limits_;
    int listenFd_ = -1;
    std::unique_ptr<QSocketNotifier> listenNotifier_;
    std::list<std::unique_ptr<Connection>> connections_; // oldest first
    TimerToken retry_;
    bool pausedLogged_ = false;
    bool inSignal_ = false; // a notifier's signal runs: its notifier is deleted later
    Lifetime lifetime_;
};

} // namespace talvenor
