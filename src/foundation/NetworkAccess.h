#pragma once

// A network manager that ends before the application object does. Qt's manager runs its
// HTTP work on a thread of its own; one left alive past the application (a process-wide
// service's member, or one never deleted) keeps that thread and its connections running
// while the process tears down Qt's globals, and its unfinished replies leak. Here the
// manager is a child of the application, made on first use; when the application goes
// away, every reply still running is aborted first (its finished handlers run then, as
// for any failed request) and the manager is deleted.
//
// Main thread only.

#include <QPointer>

class QNetworkAccessManager;

namespace talvenor {

class NetworkAccess {
public:
    NetworkAccess() = default;
    ~NetworkAccess(); // aborts what still runs and deletes the manager
    NetworkAccess(const NetworkAccess&) = delete;
    NetworkAccess& operator=(const NetworkAccess&) = delete;

    // The manager; made on first use (an application object must exist by then).
    QNetworkAccessManager* get();
    QNetworkAccessManager* operator->() { return get(); }

    // Requests sent through this manager that have not finished yet.
    int pendingReplies() const;
    // Aborts every unfinished reply: each one finishes now with OperationCanceledError.
    void abortAll();

private:
    void shutDown();
    friend struct NetworkAccessRegistry;
    QPointer<QNetworkAccessManager> manager_;
};

} // namespace talvenor
