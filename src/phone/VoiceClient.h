#pragma once

// The phone line: owns the one hidden voice page of the right kind, keeps this computer
// registered for incoming calls on the Twilio device (watchdog, wake, lapse recovery,
// token refresh), starts the presence on the in-house voice engine when the token reply
// asks for it, places, answers, rejects and ends calls, decides when the ringer rings,
// and carries the conference line's audio both ways.
//
// Main thread only: the controller's calls, the page's callbacks, the timers, the wake
// notification and every task it starts. Tasks and hooks hold the client weakly.

#include "foundation/Clock.h"
#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "phone/Ringtones.h"
#include "phone/TalvenorPresence.h"
#include "phone/PhoneLine.h"
#include "phone/VoicePage.h"
#include "platform/WakeAndNetwork.h"
#include "services/VoiceTokenReply.h"

#include <QDateTime>
#include <QObject>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace talvenor {

class VoiceClient : public QObject, public VoicePageClient {
    Q_OBJECT

public:
    using PageKind = VoicePageKind;

    // The published line state. Equal when the case and its text are equal.
    using State = PhoneLine::State;

    using MakePresence = std::function<std::unique_ptr<TalvenorPresence>()>;
    using TalvenorLibrary = std::function<std::optional<QString>()>;
    using MakePage =
        std::function<std::unique_ptr<VoicePage>(PageKind kind, const std::optional<QString>& library, VoiceClient* client)>;
    using MakeRinger = std::function<std::unique_ptr<Ringer>()>;
    using MakeWakeWatch = std::function<std::unique_ptr<WakeAndNetwork>()>;
    // Fetches a fresh phone token reply; throws when it cannot.
    using TokenProvider = std::function<QCoro::Task<VoiceTokenReply>()>;

    // Empty factories take the defaults. `clock` defaults to the process clock.
    explicit VoiceClient(MakePresence makePresence = {}, TalvenorLibrary talvenorLibrary = {}, MakePage makePage = {},
                         MakeRinger makeRinger = {}, Clock* clock = nullptr, MakeWakeWatch makeWakeWatch = {});
    ~VoiceClient() override;

    // The program's web page factory; the core library does not link the web engine, so
    // the program installs it at start. Without one, a page load fails at once.
    static void setDefaultPageFactory(MakePage factory);
    // Replaces the given factories (empty ones stay); before the first registration or call.
    void replaceFactories(MakePresence makePresence, TalvenorLibrary talvenorLibrary, MakePage makePage,
                          MakeRinger makeRinger);

    // ---- published state -----------------------------------------------------------
    Published<State> state{State::idle()};
    Published<std::optional<QDateTime>> liveSince{std::nullopt};
    Published<std::optional<QString>> callSid{std::nullopt};

    // ---- written by the controller ------------------------------------------------
    TokenProvider tokenProvider;
    // The callers' voices, one decoded block at a time (valid only during the call).
    std::function<void(std::span<const float> samples, double sampleRate)> onPhoneAudio;

    // ---- operations ------------------------------------------------------------------
    void registerForIncoming(const VoiceTokenReply& reply);
    void registerToken(const QString& token); // register(token:)
    void unregister(TalvenorPresence::StopReason reason);
    void teardown();
    void connect(const QString& token, const QVariantMap& params);
    void hangUp();
    void answerIncoming();
    void rejectIncoming();
    void setMuted(bool on);
    void setPreferredMicrophone(const std::optional<QString>& name);
    void setPhoneTap(bool on);
    void sendMeetingAudio(const QString& base64);
    void useRingtone(const QUrl& file);

    // ---- derived and read-only ---------------------------------------------------------
    bool isOnCall() const;
    bool isRingWanted() const;
    std::optional<QString> lastCancelReason() const { return lastCancelReason_; }
    bool phoneTapWanted() const { return phoneTapWanted_; }
    bool mutedWanted() const { return mutedWanted_; }
    std::optional<QString> preferredMicrophoneName() const { return preferredMicrophoneName_; }
    bool incomingWanted() const { return incomingWanted_; }
    bool accountOnTalvenor() const { return accountOnTalvenor_; }
    bool wantsRegistration() const { return wantsRegistration_; }
    bool isRegistered() const { return isRegistered_; }
    bool pageReady() const { return webPage_ && pageReady_; }
    bool hasPage() const { return bool(webPage_); }
    std::optional<PageKind> loadedPageKind() const { return loadedPageKind_; }
    bool replacePageWhenIdle() const { return replacePageWhenIdle_; }
    bool recoveryPending() const { return recoveryTask_.isScheduled(); }
    int recoveryAttempt() const { return recoveryAttempt_; }
    TalvenorPresence* presence() const { return presence_.get(); }
    // Made on first use.
    Ringer& ringer();

    // ---- from the page -------------------------------------------------------------
    void handlePageEvent(const QString& event, const QString& detail) override;
    void receivePhoneAudio(const QVariant& body) override;
    void pageFailedToLoad(const QString& error) override;

    // ---- class functions --------------------------------------------------------------
    static bool isTalvenorCallSid(const QString& sid);
    static bool isRegistrationLapse(const QString& detail);

    static constexpr double recoveryDelays[] = {3, 10, 30, 60};
    static constexpr double watchdogSeconds = 300;
    static constexpr double wakeDelaySeconds = 8;
    static constexpr int tokenRefreshTries = 4;
    static constexpr double tokenRefreshWaitSeconds = 8;

private:
    void setState(State next);
    bool isPageReady() const { return webPage_ && pageReady_; }
    void send(const QString& script);
    void applyRingDecision();
    void applyRingMode();
    PageKind wantedKind(const std::optional<QString>& library) const;
    void loadPage();
    void closePage();
    bool replacePageIfKindChanged();
    void handleTalvenorEvent(const QString& event, const QString& detail);
    void registerIfReady();
    void connectIfReady();
    void startKeepingRegistration();
    void stopKeepingRegistration();
    void checkRegistration(const QString& reason, bool forceTokenRefresh);
    void scheduleRecovery(const QString& reason);
    QCoro::Task<> reregister();
    void refreshToken();
    QCoro::Task<> refreshTry(TokenProvider provider, int failedTries);
    bool applyReply(const VoiceTokenReply& reply);
    bool applyVoice(const VoiceTokenReading& reading);
    bool keepsTwilio(const VoiceTokenReading& reading);
    QCoro::Task<> readVoiceAgain();
    TalvenorPresence& ensurePresence();
    std::optional<QString> library();

    MakePresence makePresence_;
    TalvenorLibrary talvenorLibrary_;
    MakePage makePage_;
    MakeRinger makeRinger_;
    MakeWakeWatch makeWakeWatch_;
    Clock& clock_;

    std::unique_ptr<TalvenorPresence> presence_;
    bool incomingWanted_ = false;
    bool accountOnTalvenor_ = false;
    std::optional<PageKind> loadedPageKind_;
    bool replacePageWhenIdle_ = false;
    bool missingLibraryLogged_ = false;
    std::optional<QString> lastCancelReason_;
    std::optional<QString> preferredMicrophoneName_;
    bool phoneTapWanted_ = false;
    bool mutedWanted_ = false;
    bool wantsRegistration_ = false;
    bool isRegistered_ = false;
    TimerToken recoveryTask_;
    int recoveryAttempt_ = 0;
    TimerToken watchdog_;
    std::unique_ptr<WakeAndNetwork> wakeObserver_;
    std::vector<TimerToken> wakeTasks_;
    std::unique_ptr<VoicePage> webPage_;
    QVariantMap pendingParams_;
    std::optional<QString> pendingToken_;
    std::unique_ptr<Ringer> ringer_;
    bool incomingAnswered_ = false;
    bool pageReady_ = false;
    bool replaceScheduled_ = false;
    Lifetime lifetime_;
};

} // namespace talvenor
