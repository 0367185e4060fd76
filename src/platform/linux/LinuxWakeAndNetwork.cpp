// Resume from logind's PrepareForSleep(false) on the system bus; the network path from
// QNetworkInformation's reachability and the list of interfaces that are up.

#include "platform/WakeAndNetwork.h"
#include "platform/linux/SleepListener.h"

#include <QDBusConnection>
#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QObject>

namespace talvenor {

namespace {

// Gives each interface that is up, loopback left out, as its type number, a colon and its name, so
// an Ethernet interface eth0 reads "3:eth0".
QStringList upInterfaces()
{
    QStringList list;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if (!(i.flags() & QNetworkInterface::IsUp) || (i.flags() & QNetworkInterface::IsLoopBack))
            continue;
        list << QString::number(int(i.type())) + QLatin1Char(':') + i.name();
    }
    return list;
}

// Holds one watch at a time. listener_ receives the bus signal and is also the context of the
// reachability connection, so destroying it ends both.
class LinuxWakeAndNetwork final : public WakeAndNetwork {
public:
    ~LinuxWakeAndNetwork() override { stopWatching(); }

    // A second call replaces the first watch. path is called once before this returns, then again
    // at each change of reachability.
    void watch(std::function<void()> woke, std::function<void(bool, QStringList)> path) override
    {
        stopWatching();
        listener_ = std::make_unique<SleepListener>();
        listener_->woke = std::move(woke);
        QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                                             listener_.get(), SLOT(prepareForSleep(bool)));
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
        QNetworkInformation* info = QNetworkInformation::instance();
        // Captures path by copy, because the connection runs it long after watch has returned.
        const auto report = [path] {
            QNetworkInformation* i = QNetworkInformation::instance();
            // Without a backend, or with reachability Unknown, the network counts as usable;
            // Disconnected, Local and Site count as not.
            const bool satisfied = !i || i->reachability() == QNetworkInformation::Reachability::Online
                || i->reachability() == QNetworkInformation::Reachability::Unknown;
            path(satisfied, upInterfaces());
        };
        // Without an instance there is no signal to follow, and the report below stays the only
        // one.
        if (info)
            QObject::connect(info, &QNetworkInformation::reachabilityChanged, listener_.get(), report);
        report();
    }

    // Does nothing when no watch is on, so watch and the destructor can call it freely. The bus is
    // disconnected while the listener still exists, since the call needs its pointer.
    void stopWatching() override
    {
        if (!listener_)
            return;
        QDBusConnection::systemBus().disconnect(QStringLiteral("org.freedesktop.login1"),
                                                QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"), listener_.get(), SLOT(prepareForSleep(bool)));
        listener_.reset();
    }

private:
    std::unique_ptr<SleepListener> listener_;
};

} // namespace

std::unique_ptr<WakeAndNetwork> WakeAndNetwork::makeSystem()
{
    return std::make_unique<LinuxWakeAndNetwork>();
}

} // namespace talvenor
