/*
 * Stands in for the desktop's services with objects that record calls made to them and answer from
 * public fields a test can set. SimDesktop holds one of each and points the process's current
 * Platform at them, then puts the earlier platform back on destruction. Answers come inside the
 * call, except for a delayed accessibility check and alerts held for answerNext().
 */
#pragma once

// The simulated desktop: every seam in memory, scriptable and observable by tests
// and by headless runs.

#include "platform/AppControl.h"
#include "platform/sim/SimAccessibilitySwitch.h"
#include "platform/sim/SimInputMonitor.h"
#include "platform/sim/SimScreens.h"
#include "platform/sim/SimWindowFocus.h"
#include "platform/Alerts.h"
#include "platform/Permissions.h"
#include "platform/Platform.h"
#include "platform/StatusItem.h"
#include "platform/Workspace.h"
#include "platform/sim/SimTextDesktop.h"

#include <QList>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include <chrono>

#include <vector>

namespace talvenor {

class SimPermissions final : public Permissions {
public:
    MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
    bool grantOnRequest = true;
    bool accessibilityTrusted = true;
    bool switchOnSucceeds = true; // whether the desktop switches accessibility on when asked
    std::chrono::milliseconds answerDelay{0}; // how long the accessibility bus takes to answer
    int microphoneRequests = 0;
    int accessibilityChecks = 0;
    int accessibilityPrompts = 0;

    MicrophoneAuthorization microphoneAuthorization() override { return microphone; }
    // The new state is stored before the answer is given, so the callback already sees it. The
    // callback runs before this returns and must not be empty.
    void requestMicrophoneAccess(std::function<void(bool)> answer) override
    {
        ++microphoneRequests;
        microphone = grantOnRequest ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        answer(grantOnRequest);
    }
    // The counters go up before any wait, but the switch and the result are settled after it, so a
    // test can change accessibilityTrusted or switchOnSucceeds while the answer is pending. The
    // wait needs a running event loop; a zero delay skips it.
    QCoro::Task<bool> isAccessibilityTrusted(bool prompt) override
    {
        ++accessibilityChecks;
        accessibilityPrompts += prompt ? 1 : 0;
        if (answerDelay.count() > 0)
            co_await QCoro::sleepFor(answerDelay);
        if (prompt && switchOnSucceeds)
            accessibilityTrusted = true;
        co_return accessibilityTrusted;
    }
};

class SimAppControl final : public AppControl {
public:
    std::vector<ActivationPolicy> policyHistory;
    int activations = 0;
    int terminations = 0;

    void setActivationPolicy(ActivationPolicy policy) override { policyHistory.push_back(policy); }
    ActivationPolicy activationPolicy() const override
    {
        return policyHistory.empty() ? ActivationPolicy::regular : policyHistory.back();
    }
    void activate() override { ++activations; }
    void terminate() override { ++terminations; }
};

class SimWorkspace final : public Workspace {
public:
    QList<QUrl> opened;
    bool openUrl(const QUrl& url) override
    {
        // A refused address leaves no trace in opened.
        if (!isWebAddress(url))
            return false;
        opened << url;
        return true;
    }
};

class SimAlerts final : public Alerts {
public:
    QList<Alert> shown;
    int answer = 0;
    // When true, alerts wait in `waiting` until answerNext() answers the oldest.
    bool holdAnswers = false;
    QList<std::function<void(int)>> waiting;
    // An empty callback is queued too while answers are held, so each answerNext() matches one
    // held alert: after two alerts, a first answerNext(1) answers the older with 1.
    void ask(const Alert& alert, std::function<void(int)> answered) override
    {
        shown << alert;
        if (holdAnswers)
            waiting << std::move(answered);
        else if (answered)
            answered(answer);
    }
    void answerNext(int button)
    {
        if (waiting.isEmpty())
            return;
        // Taken off the queue before the call, so a callback that raises another alert or calls
        // answerNext() finds the queue already advanced.
        auto answered = waiting.takeFirst();
        if (answered)
            answered(button);
    }
};

class SimStatusItem final : public StatusItem {
public:
    bool available = true;
    bool shown = false;
    QString toolTip;
    // Counts setIcon() calls only; show() sets the key without counting.
    int iconChanges = 0;
    qint64 iconKey = 0; // the cache key of the icon shown last
    std::function<void()> handler;

    bool isAvailable() const override { return available; }
    void show(const QIcon& icon, const QString& tip) override
    {
        shown = true;
        toolTip = tip;
        iconKey = icon.cacheKey();
    }
    void setIcon(const QIcon& icon) override
    {
        ++iconChanges;
        iconKey = icon.cacheKey();
    }
    void onActivated(std::function<void()> h) override { handler = std::move(h); }
    void click()
    {
        if (handler)
            handler();
    }
};

// Owns one of each simulated seam; installs them for its lifetime.
class SimDesktop {
public:
    // The members are passed by address, so this object must stay where it is while installed.
    // previous_ is captured before the install, or the destructor would restore the simulated
    // platform.
    SimDesktop() : previous_(Platform::current())
    {
        Platform platform{&permissions, &app, &workspace, &alerts, &statusItem};
        platform.text = &textSeams;
        platform.accessibilitySwitch = &accessibilitySwitch;
        Platform::install(platform);
        Platform::current().screens = &screens;
        Platform::current().inputMonitor = &inputMonitor;
        Platform::current().windowFocus = &windowFocus;
    }
    // Runs before the members are destroyed, so the restored platform is in place by the time they
    // go. Nested desktops must end in reverse order.
    ~SimDesktop() { Platform::install(previous_); }

    SimPermissions permissions;
    SimAppControl app;
    SimWorkspace workspace;
    SimAlerts alerts;
    SimStatusItem statusItem;
    SimScreens screens;
    SimInputMonitor inputMonitor;
    SimWindowFocus windowFocus;
    SimTextDesktop text;
    // Must be declared after text, from which it is initialised.
    TextDesktop textSeams = text.seams();
    SimAccessibilitySwitch accessibilitySwitch;

private:
    Platform previous_;
};

} // namespace talvenor
