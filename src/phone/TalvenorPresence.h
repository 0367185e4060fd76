#pragma once

// Keeps this computer present on the service's own voice engine: starts and stops the
// voice library's device in the voice page, answers its registrar asks with the
// registration requests (one at a time, in order), asks it to register again after a
// wake, a network change and every 300 s, and recovers from registration errors with
// growing delays. Main thread only.

#include "foundation/Clock.h"
#include "foundation/Lifetime.h"
#include "phone/VoiceRegistration.h"
#include "platform/WakeAndNetwork.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace talvenor {

class TalvenorPresence {
public:
    enum class Phase { off, waitingForPage, registering, registered, unregistered, unavailable };
    enum class StopReason { receiveCallsOff, signedOut, backendOff, notReady };
    static QString name(Phase phase);
    static QString text(StopReason reason);

    // `watch` defaults to the system's wake and network events; `clock` to the process clock.
    TalvenorPresence(std::unique_ptr<VoiceRegistering> registration, DesktopVoiceInfo info, Clock* clock = nullptr,
                     std::unique_ptr<WakeAndNetwork> watch = {});
    ~TalvenorPresence();
    TalvenorPresence(const TalvenorPresence&) = delete;
    TalvenorPresence& operator=(const TalvenorPresence&) = delete;

    // Runs a script in the voice page; false (and nothing run) without a ready page of the right kind.
    std::function<bool(const QString& script)> evaluate = [](const QString&) { return false; };
    std::function<void()> onRevoked;
    std::function<void()> onNeedsPage;
    std::function<void(Phase)> onPhaseChange;

    bool wanted() const { return wanted_; }
    Phase phase() const { return phase_; }
    bool registeredThisRun() const { return registeredThisRun_; }
    bool recoveryPending() const { return recovery_.isScheduled(); }

    void start();
    void stop(StopReason reason);
    void handle(const QString& event, const QString& detail);
    void pageIsReady();
    void pageDidGoAway();
    void tokenReplyUnavailable();
    void wake(const QString& reason);
    QJsonObject startOptions() const;

    static constexpr double watchdogSeconds = 300;
    // The first run of exactly five ASCII digits, or none.
    static std::optional<int> errorCode(const QString& text);

private:
    void setPhase(Phase phase);
    void sendStart();
    void startObserving();
    void stopObserving();
    void networkChanged(bool satisfied, const QStringList& interfaces);
    void answerRegistrar(const QString& detail);
    QCoro::Task<> runAsk(QString id, QString op, bool on);
    void answer(const QString& id, const std::optional<VoiceRegistrationReply>& reply);
    void answer(const QString& id, const VoiceRegistrationError& error);
    void send(const QString& id, bool ok, const QJsonValue& value);
    void scheduleRecovery(const QString& reason, bool readTokenReply);
    void enqueue(std::function<QCoro::Task<>()> operation);
    QCoro::Task<> pump();

    std::unique_ptr<VoiceRegistering> registration_;
    DesktopVoiceInfo info_;
    Clock& clock_;
    std::unique_ptr<WakeAndNetwork> watch_;
    bool wanted_ = false;
    Phase phase_ = Phase::off;
    bool registeredThisRun_ = false;
    std::deque<std::function<QCoro::Task<>()>> chain_;
    bool chainRunning_ = false;
    TimerToken recovery_;
    int recoveryAttempt_ = 0;
    std::optional<bool> pageAvailable_;
    TimerToken watchdog_;
    bool watching_ = false;
    std::optional<std::pair<bool, QStringList>> lastPath_;
    std::optional<double> lastWake_;
    Lifetime lifetime_;
};

} // namespace talvenor
