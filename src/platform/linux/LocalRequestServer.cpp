/*
 * Answers one-line requests on a Unix stream socket and holds the client's call for sending one.
 * On the server side listen binds the socket, acceptReady empties the queue of waiting clients,
 * and readReady gathers bytes up to a line break, runs the handler and sends its answer. Notifiers
 * and timers drive this from the event loop, and connections leave the list through close.
 * inSignal_ tells the closing methods whether a notifier may be in the middle of its own signal.
 * The client side, ask, needs no event loop: it polls its descriptor against one deadline.
 */
#include "platform/linux/LocalRequestServer.h"

#include "foundation/Log.h"

#include <QFile>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvenor {

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Fills address for path, or returns false when the name is empty or doesn't fit.
bool addressOf(const QString& path, sockaddr_un& address)
{
    const QByteArray native = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The name must leave one byte for the closing zero, which the memset has already put there:
    // with the 108 bytes Linux gives sun_path, 107 fit and 108 do not.
    if (native.isEmpty() || size_t(native.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    return true;
}

// Zero or negative once the deadline has passed. The monotonic clock keeps a change of the wall
// clock from stretching or cutting the wait.
qint64 millisecondsLeft(qint64 deadline)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return deadline - (qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

// The deadline is in milliseconds of the same clock: at 2 s and 500000000 ns, a wait of 1000 gives
// 2500 + 1000 = 3500.
qint64 deadlineIn(int milliseconds)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + milliseconds;
}

// True once poll reports something on fd, which may also be an error or a hangup; the caller's
// next send or recv finds out which.
bool waitFor(int fd, short events, qint64 deadline)
{
    for (;;) {
        const qint64 left = millisecondsLeft(deadline);
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        // Waits in slices of at most a minute, which keeps the value within an int. With 150000 ms
        // left the slices are 60000, 60000 and 30000.
        const int n = ::poll(&p, 1, int(std::min<qint64>(left, 60000)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// A non-blocking connection to `path`, or -1. `busy` tells a listener whose queue is full
// (it exists) from none at all.
int connectTo(const QString& path, bool* busy = nullptr)
{
    sockaddr_un address{};
    if (!addressOf(path, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // Kept before the close below, which may overwrite errno.
    const int code = errno;
    if (busy)
        *busy = code == EAGAIN;
    ::close(fd);
    return -1;
}

} // namespace

// One accepted client, owned by connections_. Its fd becomes -1 when readReady takes the
// descriptor over to answer on it.
struct LocalRequestServer::Connection {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray buffer;
    // Started once on acceptance and not restarted by arriving bytes, so a client that sends its
    // line in drips is still ended on time.
    TimerToken idle;
};

LocalRequestServer::LocalRequestServer(QString path, QString logPrefix, Handler handler, Limits limits)
    : path_(std::move(path)), prefix_(std::move(logPrefix)), handler_(std::move(handler)), limits_(limits)
{
}

LocalRequestServer::~LocalRequestServer()
{
    // Ended first, so that a timer callback holding a token does nothing from here on.
    lifetime_.end();
    retry_.cancel();
    while (!connections_.empty())
        close(connections_.front().get());
    if (listenFd_ >= 0) {
        closeListener();
        // The socket file goes with the program that answered on it.
        ::unlink(QFile::encodeName(path_).constData());
    }
}

// Makes a real connection and drops it. The server there sees a client that leaves without a line.
bool LocalRequestServer::isAnswered(const QString& path)
{
    bool busy = false;
    const int fd = connectTo(path, &busy);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0 || busy;
}

bool LocalRequestServer::listen()
{
    if (listenFd_ >= 0)
        return true;
    sockaddr_un address{};
    if (!addressOf(path_, address)) {
        Log::write(prefix_, QStringLiteral("Cannot listen on %1: the path is too long").arg(path_));
        return false;
    }
    // Must come before the unlink below, which would otherwise take the path away from a running
    // server.
    if (isAnswered(path_)) {
        Log::write(prefix_, QStringLiteral("Another program already answers on %1").arg(path_));
        return false;
    }
    // A socket file left by a program that ended without removing it.
    ::unlink(address.sun_path);
    // The order matters: bind creates the file, chmod limits it to its owner, and only listen lets
    // clients connect, so none gets in under wider permissions.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::chmod(address.sun_path, 0600) != 0 || ::listen(fd, 16) != 0) {
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        Log::write(prefix_, QStringLiteral("Cannot listen on %1: %2").arg(path_, systemError(code)));
        return false;
    }
    listenFd_ = fd;
    listenNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(listenNotifier_.get(), &QSocketNotifier::activated, listenNotifier_.get(), [this] {
        inSignal_ = true;
        acceptReady();
        inSignal_ = false;
    });
    pausedLogged_ = false;
    return true;
}

// Leaves listenNotifier_ null and listenFd_ at -1, the state in which the retry calls listen
// again. The notifier is switched off before its descriptor is closed.
void LocalRequestServer::closeListener()
{
    if (listenNotifier_) {
        listenNotifier_->setEnabled(false);
        // Not under its own signal: that one is left to the event loop.
        if (inSignal_)
            listenNotifier_.release()->deleteLater();
        else
            listenNotifier_.reset();
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
}

void LocalRequestServer::pauseAccepting(const QString& why)
{
    // One log line for a whole run of failed tries; a connection taken or a successful listen
    // resets the flag.
    if (!pausedLogged_)
        Log::write(prefix_, QStringLiteral("Cannot take a connection on %1 (%2); trying again in %3 s")
                                .arg(path_, why)
                                .arg(limits_.retrySeconds));
    pausedLogged_ = true;
    // A client still in the queue would keep waking the notifier during the pause.
    if (listenNotifier_)
        listenNotifier_->setEnabled(false);
    retry_.cancel();
    retry_ = Clock::shared().after(limits_.retrySeconds, [this, alive = lifetime_.token()] {
        if (!alive)
            return;
        // The notifier still exists after a shortage of descriptors, so it is switched on again;
        // after closeListener it is gone, and the socket has to be made anew.
        if (listenNotifier_) {
            listenNotifier_->setEnabled(true);
            acceptReady();
        } else if (listen()) {
            Log::write(prefix_, QStringLiteral("Listening again on %1").arg(path_));
        } else {
            pauseAccepting(QStringLiteral("the socket could not be made again"));
        }
    });
}

// Accepts until the queue is empty. Before a new client is added, the oldest ones go until there
// is room: with a limit of 8 and 8 connected, one is closed. A limit below 1 counts as 1.
void LocalRequestServer::acceptReady()
{
    while (listenFd_ >= 0) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK)
                return;
            // These concern the call or one client that has already gone, not the listener, so the
            // next client is tried at once.
            if (code == EINTR || code == ECONNABORTED || code == EPROTO)
                continue;
            if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                // Out of descriptors: the longest waiting connection makes room; with none
                // of ours to end, wait for the rest of the program to free some.
                if (!connections_.empty()) {
                    close(connections_.front().get());
                    continue;
                }
                pauseAccepting(systemError(code));
                return;
            }
            // The listening socket itself failed: make it again.
            Log::write(prefix_, QStringLiteral("The listener on %1 failed: %2").arg(path_, systemError(code)));
            closeListener();
            pauseAccepting(systemError(code));
            return;
        }
        if (pausedLogged_) {
            Log::write(prefix_, QStringLiteral("Taking connections on %1 again").arg(path_));
            pausedLogged_ = false;
        }
        // A whole request is one short line sent at once: the connection that has waited
        // longest is the one that sends nothing.
        while (int(connections_.size()) >= std::max(1, limits_.maxConnections))
            close(connections_.front().get());
        auto connection = std::make_unique<Connection>();
        Connection* c = connection.get();
        c->fd = fd;
        c->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(c->notifier.get(), &QSocketNotifier::activated, c->notifier.get(), [this, c] {
            // readReady clears this flag on each way out, because the server may no longer exist
            // when it returns.
            inSignal_ = true;
            readReady(c); // may end this server: nothing of it is touched after an answer
        });
        c->idle = Clock::shared().after(limits_.idleSeconds, [this, c, alive = lifetime_.token()] {
            if (alive)
                close(c);
        });
        connections_.push_back(std::move(connection));
    }
}

// Reads until the socket has no more to give or a line is decided. Only the first line counts;
// bytes after its break are dropped.
void LocalRequestServer::readReady(Connection* c)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            inSignal_ = false;
            return;
        }
        if (n <= 0) {
            close(c); // the client went away before a whole line
            inSignal_ = false;
            return;
        }
        c->buffer.append(chunk, qsizetype(n));
        const qsizetype end = c->buffer.indexOf('\n');
        if (end < 0 && c->buffer.size() <= limits_.maxLineBytes)
            continue;
        // The break itself is not counted: at a limit of 16384, a line of 16384 bytes passes and
        // one of 16385 is closed unanswered.
        if (end < 0 || end > limits_.maxLineBytes) {
            close(c);
            inSignal_ = false;
            return;
        }
        const QByteArray line = c->buffer.left(end).trimmed();
        const int fd = c->fd;
        // With -1 here, close removes the connection and its timer but leaves the descriptor open
        // for the answer.
        c->fd = -1; // answered and closed below
        close(c);
        // Cleared before the handler runs, as the flag is a member and the handler may destroy the
        // server.
        inSignal_ = false;
        // Decided before the answer goes out, so the client's exit status tells the truth.
        // The handler may end this server: it runs from a copy, and nothing of `this` is
        // touched afterwards.
        const Handler handler = handler_;
        const QByteArray answer = handler(line) + '\n';
        (void)::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
}

// Looks the pointer up without following it, so one no longer in the list is ignored.
void LocalRequestServer::close(Connection* c)
{
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [c](const std::unique_ptr<Connection>& owned) { return owned.get() == c; });
    if (it == connections_.end())
        return;
    // Taken out of the list first; the connection itself lives until this method returns.
    std::unique_ptr<Connection> owned = std::move(*it);
    connections_.erase(it);
    owned->idle.cancel();
    if (owned->notifier) {
        owned->notifier->setEnabled(false);
        // A notifier whose signal may be running is left to the event loop.
        if (inSignal_)
            owned->notifier.release()->deleteLater();
        else
            owned->notifier.reset();
    }
    if (owned->fd >= 0)
        ::close(owned->fd);
}

// One deadline covers connecting, sending and reading, so time spent on a full queue is taken from
// the wait for the answer.
std::optional<QByteArray> LocalRequestServer::ask(const QString& path, const QByteArray& line, int timeoutMs)
{
    const qint64 deadline = deadlineIn(timeoutMs);
    int fd = -1;
    // A listener with a full queue refuses for a moment: try again until the deadline.
    for (;;) {
        bool busy = false;
        fd = connectTo(path, &busy);
        if (fd >= 0 || !busy || millisecondsLeft(deadline) <= 0)
            break;
        ::usleep(20000);
    }
    if (fd < 0)
        return std::nullopt;
    const QByteArray out = line + '\n';
    qsizetype sent = 0;
    // A send may take only part of the line; the rest follows once the socket has room.
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.constData() + sent, size_t(out.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline))
            continue;
        ::close(fd);
        return std::nullopt;
    }
    QByteArray in;
    char chunk[256];
    // Stops at the first line break or once 4096 bytes are in, whichever comes first.
    while (!in.contains('\n') && in.size() < 4096) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            in.append(chunk, qsizetype(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline))
            continue;
        // The server closed, the read failed or time ran out; what has arrived counts only if it
        // holds a line break.
        break;
    }
    ::close(fd);
    const qsizetype end = in.indexOf('\n');
    if (end < 0)
        return std::nullopt;
    return in.left(end);
}

} // namespace talvenor
