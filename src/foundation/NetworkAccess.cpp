#include "foundation/NetworkAccess.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>

namespace talvenor {

// Every live NetworkAccess with a manager, so that the application's end can reach them.
struct NetworkAccessRegistry {
    static QSet<NetworkAccess*>& live()
    {
        // Never destroyed: process-wide owners end after every static of this file.
        static auto* set = new QSet<NetworkAccess*>;
        return *set;
    }
    static bool& routineInstalled()
    {
        static bool installed = false;
        return installed;
    }
    // Runs at the start of the application's destructor.
    static void applicationEnds()
    {
        routineInstalled() = false;
        const QSet<NetworkAccess*> all = std::exchange(live(), {});
        for (NetworkAccess* access : all)
            access->shutDown();
    }
};

NetworkAccess::~NetworkAccess()
{
    NetworkAccessRegistry::live().remove(this);
    shutDown();
}

QNetworkAccessManager* NetworkAccess::get()
{
    if (!manager_) {
        QCoreApplication* app = QCoreApplication::instance();
        Q_ASSERT(app);
        manager_ = new QNetworkAccessManager(app);
        NetworkAccessRegistry::live().insert(this);
        if (!NetworkAccessRegistry::routineInstalled()) {
            NetworkAccessRegistry::routineInstalled() = true;
            qAddPostRoutine(&NetworkAccessRegistry::applicationEnds);
        }
    }
    return manager_;
}

int NetworkAccess::pendingReplies() const
{
    if (!manager_)
        return 0;
    int pending = 0;
    for (const QNetworkReply* reply : manager_->findChildren<QNetworkReply*>()) {
        if (!reply->isFinished())
            ++pending;
    }
    return pending;
}

void NetworkAccess::abortAll()
{
    if (!manager_)
        return;
    // Aborting runs the replies' handlers, which may delete replies: work from guarded copies.
    QList<QPointer<QNetworkReply>> replies;
    for (QNetworkReply* reply : manager_->findChildren<QNetworkReply*>())
        replies << reply;
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (reply && !reply->isFinished())
            reply->abort();
    }
}

void NetworkAccess::shutDown()
{
    abortAll();
    delete manager_.data(); // deletes its replies and ends its HTTP thread
    manager_ = nullptr;
}

} // namespace talvenor
