/*
 * Runs calls and incoming registration through a web page that holds the voice library, in one of
 * two kinds: Twilio alone, or with Talvenor Voice. Commands become scripts sent to the page, and
 * its answers arrive in `handlePageEvent`, which moves the published `state`; ringing is worked
 * out again from that state. Each token reply passes through `applyVoice`, which decides which
 * engines register and whether the other kind of page is needed. What is asked for before a page
 * is ready waits in members such as `pendingToken_` and `pendingParams_`, and the "ready" event
 * sends it. Timers, a wake watch and token refreshes keep the registration up, and their callbacks
 * check a lifetime token first.
 */
#include "phone/VoiceClient.h"

#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "foundation/ServiceHost.h"
#include "phone/PhoneAudioDecode.h"
#include "phone/VoicePageText.h"
#include "phone/VoiceRegistration.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace talvenor {

namespace {

void log(const QString& text)
{
    Log::write(QStringLiteral("VoiceClient"), text);
}

// A function-local static, made at first use, so a factory can be set during start-up whatever the
// order of other statics.
VoiceClient::MakePage& defaultPageFactory()
{
    static VoiceClient::MakePage factory;
    return factory;
}

// A page that never loads: what the client gets when the program installed no web page.
class MissingPage : public VoicePage {
public:
    // The failure is posted, not reported directly: `loadPage` is still waiting for the factory to
    // return, and a direct call would close a page that has not yet been stored in `webPage_`.
    // Closing or destroying this page first clears the shared flag and cancels the report.
    explicit MissingPage(VoiceClient* client)
    {
        QMetaObject::invokeMethod(
            client,
            [client = QPointer<VoiceClient>(client), alive = alive_] {
                if (client && *alive)
                    client->pageFailedToLoad(QStringLiteral("this build has no web engine"));
            },
            Qt::QueuedConnection);
    }
    ~MissingPage() override { *alive_ = false; }
    void evaluate(const QString&) override {}
    void close() override { *alive_ = false; }

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Checks the alphabet only, not the length or where "=" stands; empty text passes.
bool isBase64Text(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' || u == '/'
            || u == '=';
    });
}

} // namespace

void VoiceClient::setDefaultPageFactory(MakePage factory)
{
    defaultPageFactory() = std::move(factory);
}

// Fills in a default for each factory left empty, but makes nothing yet: the page, presence,
// ringer and wake watch come into being when first needed.
VoiceClient::VoiceClient(MakePresence makePresence, TalvenorLibrary talvenorLibrary, MakePage makePage,
                         MakeRinger makeRinger, Clock* clock, MakeWakeWatch makeWakeWatch)
    : makePresence_(std::move(makePresence)), talvenorLibrary_(std::move(talvenorLibrary)),
      makePage_(std::move(makePage)), makeRinger_(std::move(makeRinger)), makeWakeWatch_(std::move(makeWakeWatch)),
      clock_(clock ? *clock : Clock::shared())
{
    if (!makePresence_) {
        makePresence_ = [] {
            const DesktopVoiceInfo info = DesktopVoiceInfo::current();
            QString base = ServiceHost::webHost().toString(QUrl::RemovePath | QUrl::StripTrailingSlash);
            return std::make_unique<TalvenorPresence>(
                std::make_unique<VoiceRegistrationClient>(std::move(base),
                                                          VoiceDeviceIdentity::load(DefaultsStore::standard()), info),
                info);
        };
    }
    if (!talvenorLibrary_)
        talvenorLibrary_ = [] { return TalvenorVoiceBundle::source(); };
    if (!makePage_) {
        makePage_ = [](PageKind kind, const std::optional<QString>& library, VoiceClient* client) {
            // Looked up for each page, so a factory set after this client was built still counts.
            // A factory that returns no page falls through to `MissingPage`, so the caller gets a
            // page object in either case.
            if (const MakePage& factory = defaultPageFactory()) {
                if (std::unique_ptr<VoicePage> page = factory(kind, library, client))
                    return page;
            }
            return std::unique_ptr<VoicePage>(std::make_unique<MissingPage>(client));
        };
    }
    if (!makeRinger_)
        makeRinger_ = [] { return std::make_unique<Ringer>(Ringtones::url(Ringtones::chosenID())); };
    if (!makeWakeWatch_)
        makeWakeWatch_ = [] { return WakeAndNetwork::makeSystem(); };
}

// An empty argument keeps the present factory. A presence, page or ringer that already exists
// stays; the new factories serve what is made later.
void VoiceClient::replaceFactories(MakePresence makePresence, TalvenorLibrary talvenorLibrary, MakePage makePage,
                                   MakeRinger makeRinger)
{
    if (makePresence)
        makePresence_ = std::move(makePresence);
    if (talvenorLibrary)
        talvenorLibrary_ = std::move(talvenorLibrary);
    if (makePage)
        makePage_ = std::move(makePage);
    if (makeRinger)
        makeRinger_ = std::move(makeRinger);
}

VoiceClient::~VoiceClient()
{
    // Ended first, so that callbacks still queued or set off by the steps below find their token
    // dead.
    lifetime_.end();
    recoveryTask_.cancel();
    watchdog_.cancel();
    for (TimerToken& t : wakeTasks_)
        t.cancel();
    if (wakeObserver_)
        wakeObserver_->stopWatching();
    if (webPage_)
        webPage_->close();
    if (ringer_)
        ringer_->stop();
}

// ---- state and ringing ---------------------------------------------------------------

bool VoiceClient::isOnCall() const
{
    const auto k = state.get().kind;
    return k == State::Kind::connecting || k == State::Kind::live;
}

// An unanswered incoming call rings only while one of the engines is meant to receive calls.
// Turning receiving off during a ring therefore silences it, though `state` is still incoming.
bool VoiceClient::isRingWanted() const
{
    return state.get().kind == State::Kind::incoming && !incomingAnswered_
        && (wantsRegistration_ || (presence_ && presence_->wanted()));
}

Ringer& VoiceClient::ringer()
{
    if (!ringer_)
        ringer_ = makeRinger_();
    return *ringer_;
}

// Must run after every change to something `isRingWanted` reads. Calling it more often does no
// harm, as a ringer that is already ringing ignores another start.
void VoiceClient::applyRingDecision()
{
    if (isRingWanted())
        (void)ringer().start();
    else if (ringer_)
        ringer_->stop(); // a ringer never made has nothing to stop
}

// Tells the page whether the program has a tone of its own to ring with; when it has none, the
// ringing is left to the page.
void VoiceClient::applyRingMode()
{
    if (isPageReady())
        send(VoicePageScripts::boolCall(QStringLiteral("tvSetNativeRing"), ringer().isAvailable()));
}

void VoiceClient::setState(State next)
{
    state.set(std::move(next));
    applyRingDecision();
    // Read back from `state`, because `next` has been moved from.
    const auto k = state.get().kind;
    // A page change put off during a call is taken up here once the call is over. It is posted
    // because `setState` often runs inside an event from the very page to be replaced, and
    // `replaceScheduled_` keeps several state changes from posting it twice.
    if (replacePageWhenIdle_ && k != State::Kind::incoming && pendingParams_.isEmpty() && !isOnCall()
        && !replaceScheduled_) {
        replaceScheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this, alive = lifetime_.token()] {
                if (!alive)
                    return;
                replaceScheduled_ = false;
                replacePageIfKindChanged();
            },
            Qt::QueuedConnection);
    }
}

void VoiceClient::send(const QString& script)
{
    if (webPage_)
        webPage_->evaluate(script);
}

// ---- the page ------------------------------------------------------------------------

std::optional<QString> VoiceClient::library()
{
    return talvenorLibrary_();
}

// The Talvenor page needs both an account on that engine and the library's text; with either
// missing, the Twilio page is the one wanted.
VoiceClient::PageKind VoiceClient::wantedKind(const std::optional<QString>& library) const
{
    return accountOnTalvenor_ && library ? PageKind::talvenor : PageKind::twilio;
}

// Callers make sure that there is no page before this, or retire it with `closePage`. Storing a
// new page over an old one would destroy the old one at once, perhaps during its own callback.
void VoiceClient::loadPage()
{
    pageReady_ = false;
    setState(State::loading());
    const std::optional<QString> text = accountOnTalvenor_ ? library() : std::nullopt;
    if (accountOnTalvenor_ && text) {
        // Set before the page is made, so that the kind is already known if the page reports
        // something at once.
        loadedPageKind_ = PageKind::talvenor;
        webPage_ = makePage_(PageKind::talvenor, text, this);
    } else {
        loadedPageKind_ = PageKind::twilio;
        webPage_ = makePage_(PageKind::twilio, std::nullopt, this);
    }
}

void VoiceClient::closePage()
{
    if (webPage_) {
        webPage_->close();
        // The page may be calling us right now; let it finish before it is destroyed.
        std::shared_ptr<VoicePage> retired(webPage_.release());
        QMetaObject::invokeMethod(this, [retired] {}, Qt::QueuedConnection);
    }
    // `webPage_` is already empty here, so whatever the presence sets off when told below sees
    // that there is no page. `state` is left to the callers, who know why the page closes.
    pageReady_ = false;
    loadedPageKind_.reset();
    if (presence_)
        presence_->pageDidGoAway();
}

// True only when another page was loaded by this call. With a call ringing, waiting to be placed
// or under way, it notes the wish in `replacePageWhenIdle_` and `setState` tries again later. If
// the wanted kind has come back to the loaded one by then, the wish is dropped.
bool VoiceClient::replacePageIfKindChanged()
{
    if (!webPage_ || !loadedPageKind_) {
        replacePageWhenIdle_ = false;
        return false;
    }
    const PageKind wanted = wantedKind(library());
    const PageKind loaded = *loadedPageKind_;
    if (wanted == loaded) {
        replacePageWhenIdle_ = false;
        return false;
    }
    if (state.get().kind != State::Kind::incoming && pendingParams_.isEmpty() && !isOnCall()) {
        replacePageWhenIdle_ = false;
        log(QStringLiteral("Loading the %1 voice page in place of the %2 one").arg(rawValue(wanted), rawValue(loaded)));
        closePage();
        // The registration lived in the closed page. The token stays only if registration is
        // wanted, since the new page registers with any pending token as soon as it is ready.
        isRegistered_ = false;
        if (!wantsRegistration_)
            pendingToken_.reset();
        loadPage();
        return true;
    }
    if (!replacePageWhenIdle_)
        log(QStringLiteral("The %1 voice page waits for the call to end").arg(rawValue(wanted)));
    replacePageWhenIdle_ = true;
    return false;
}

void VoiceClient::handlePageEvent(const QString& event, const QString& detail)
{
    log(detail.isEmpty() ? event : event + QStringLiteral(": ") + detail);

    if (event == QLatin1String("ready")) {
        // Set first, because the calls below send nothing to a page that is not ready. With a call
        // waiting, `state` skips ready and goes from loading to connecting in `connectIfReady`.
        pageReady_ = true;
        if (pendingParams_.isEmpty())
            setState(State::ready());
        applyRingMode();
        // A new page knows none of the earlier choices, so microphone, tap and mute are sent
        // again, before the waiting call is placed.
        if (preferredMicrophoneName_)
            setPreferredMicrophone(preferredMicrophoneName_);
        if (phoneTapWanted_)
            setPhoneTap(true);
        if (mutedWanted_)
            setMuted(true);
        registerIfReady();
        connectIfReady();
        if (loadedPageKind_ == PageKind::talvenor && presence_)
            presence_->pageIsReady();
    } else if (event == QLatin1String("incoming")) {
        // Cleared before `setState`, which decides about ringing: a flag left from the last
        // answered call would keep this one silent.
        incomingAnswered_ = false;
        lastCancelReason_.reset();
        setState(State::incoming(detail));
    } else if (event == QLatin1String("tokenWillExpire")) {
        // A registered device gets a fresh token in place. One that has lost its registration
        // needs a full new one, beginning at the shortest delay.
        if (!isRegistered_ && wantsRegistration_) {
            recoveryAttempt_ = 0;
            scheduleRecovery(QStringLiteral("token expiring while unregistered"));
        } else {
            refreshToken();
        }
    } else if (event == QLatin1String("connecting")) {
        setState(State::connecting());
    } else if (event == QLatin1String("live")) {
        // Both are set before the state, so that whoever reacts to live finds the start time and
        // the call's id in place.
        liveSince = std::optional<QDateTime>(clock_.date());
        callSid = detail.isEmpty() ? std::nullopt : std::optional<QString>(detail);
        setState(State::live());
    } else if (event == QLatin1String("disconnected")) {
        // Acts only during a call, so a failure shown earlier is not wiped by a late
        // "disconnected".
        const auto k = state.get().kind;
        if (k == State::Kind::incoming || k == State::Kind::connecting || k == State::Kind::live)
            setState(isPageReady() ? State::ready() : State::idle());
    } else if (event == QLatin1String("error")) {
        if (isPageReady()) {
            // A lost registration with no call about is repaired quietly instead of being shown as
            // a failure. "register: timeout" while idle starts a recovery; the same text during a
            // call sets the failed state.
            if (!isOnCall() && pendingParams_.isEmpty() && wantsRegistration_ && isRegistrationLapse(detail)) {
                isRegistered_ = false;
                scheduleRecovery(detail);
            } else {
                setState(State::failed(detail.isEmpty() ? QStringLiteral("The call could not be set up.") : detail));
            }
        } else {
            // An error before "ready" means that the page did not come up. It is closed, so that
            // the recovery finds no page and loads a new one.
            closePage();
            // A call that waited for this page ends here; a later page must not place it.
            pendingParams_.clear();
            setState(State::failed(detail.isEmpty() ? QStringLiteral("The voice client did not load.") : detail));
            if (wantsRegistration_)
                scheduleRecovery(QStringLiteral("page failed"));
        }
    } else if (event == QLatin1String("status")) {
        if (detail == QLatin1String("device registered") || detail == QLatin1String("registered for incoming calls")) {
            isRegistered_ = true;
            recoveryAttempt_ = 0;
            recoveryTask_.cancel();
            recoveryTask_ = {};
        } else if (detail == QLatin1String("device unregistered")) {
            isRegistered_ = false;
            if (wantsRegistration_)
                scheduleRecovery(QStringLiteral("unregistered"));
        }
    } else if (event.startsWith(QLatin1String("pv"))) {
        handleTalvenorEvent(event, detail);
    }
}

void VoiceClient::handleTalvenorEvent(const QString& event, const QString& detail)
{
    // Call errors stop here and do not reach the presence, which looks after registration only.
    // They count only when a call is under way or has just been answered.
    if (event == QLatin1String("pvCallError")) {
        if (isOnCall() || incomingAnswered_)
            setState(State::failed(detail.isEmpty() ? QStringLiteral("The call could not be set up.") : detail));
        return;
    }
    if (event == QLatin1String("pvStatus") && detail.startsWith(QLatin1String("cancel "))) {
        // Skips the seven characters of "cancel ", so "cancel busy" leaves "busy".
        lastCancelReason_ = detail.mid(7);
        return;
    }
    if (presence_)
        presence_->handle(event, detail);
}

// Schedules no recovery itself. If registration is wanted and `isRegistered_` is false, the next
// watchdog round does so.
void VoiceClient::pageFailedToLoad(const QString& error)
{
    closePage();
    pendingParams_.clear();
    setState(State::failed(QStringLiteral("The voice client page failed to load: ") + error));
}

// ---- registration on the Twilio device ---------------------------------------------------

void VoiceClient::registerForIncoming(const VoiceTokenReply& reply)
{
    // Set before `applyVoice`, which starts the presence only when incoming calls are wanted. That
    // start may already have loaded a page through `onNeedsPage`, hence the test of `webPage_`
    // below.
    incomingWanted_ = true;
    applyVoice(reply.voice);
    if (keepsTwilio(reply.voice))
        registerToken(reply.token);
    else if (!webPage_)
        loadPage();
}

void VoiceClient::registerToken(const QString& token)
{
    incomingWanted_ = true;
    pendingToken_ = token;
    // A call still waiting for the page is dropped; otherwise it would be placed with this token
    // once the page is ready.
    pendingParams_.clear();
    wantsRegistration_ = true;
    applyRingDecision();
    recoveryAttempt_ = 0;
    startKeepingRegistration();
    if (webPage_)
        registerIfReady();
    else
        loadPage();
}

// The token and the page become ready in either order. Both sides call this, and the one that
// comes last sends the registration.
void VoiceClient::registerIfReady()
{
    if (!pendingToken_ || !isPageReady())
        return;
    if (const auto script = VoicePageScripts::stringCall(QStringLiteral("tvRegister"), *pendingToken_))
        send(*script);
}

// Does nothing for a timer or watch that is already there, so each new token may call it.
void VoiceClient::startKeepingRegistration()
{
    if (!watchdog_.isScheduled()) {
        watchdog_ = clock_.every(watchdogSeconds, this, [this, alive = lifetime_.token()] {
            if (alive)
                checkRegistration(QStringLiteral("watchdog"), false);
        });
    }
    if (!wakeObserver_) {
        wakeObserver_ = makeWakeWatch_();
        wakeObserver_->watch(
            [this, alive = lifetime_.token()] {
                if (!alive)
                    return;
                // Each wake starts its own delayed check. Finished ones are removed here, and the
                // rest stay in the list so that `stopKeepingRegistration` can cancel them.
                std::erase_if(wakeTasks_, [](const TimerToken& t) { return !t.isScheduled(); });
                wakeTasks_.push_back(clock_.after(wakeDelaySeconds, this, [this, alive] {
                    if (alive)
                        checkRegistration(QStringLiteral("wake"), true);
                }));
            },
            [](bool, const QStringList&) {});
    }
}

void VoiceClient::stopKeepingRegistration()
{
    // Cleared first: it silences a ring unless the presence still wants calls, and a token request
    // in flight finds it false when it returns and does not register.
    wantsRegistration_ = false;
    applyRingDecision();
    isRegistered_ = false;
    recoveryTask_.cancel();
    recoveryTask_ = {};
    recoveryAttempt_ = 0;
    watchdog_.cancel();
    watchdog_ = {};
    if (wakeObserver_) {
        wakeObserver_->stopWatching();
        wakeObserver_.reset();
    }
    for (TimerToken& t : wakeTasks_)
        t.cancel();
    wakeTasks_.clear();
}

// The watchdog passes false, so it does nothing for a registered device. A wake passes true and
// has the token renewed, even if the device still counts as registered.
void VoiceClient::checkRegistration(const QString& reason, bool forceTokenRefresh)
{
    if (!wantsRegistration_)
        return;
    if (!isRegistered_) {
        recoveryAttempt_ = 0;
        scheduleRecovery(reason);
    } else if (forceTokenRefresh) {
        refreshToken();
    }
}

void VoiceClient::scheduleRecovery(const QString& reason)
{
    if (!wantsRegistration_ || recoveryTask_.isScheduled())
        return;
    // The index stays within 0 to 3, so the fifth and later attempts keep the fourth delay. A
    // success or a fresh check sets the count back to 0.
    const double delay = recoveryDelays[std::clamp(recoveryAttempt_, 0, 3)];
    recoveryAttempt_ += 1;
    log(QStringLiteral("Registration lost (%1); registering again in %2 s").arg(reason).arg(delay));
    recoveryTask_ = clock_.after(delay, this, [this, alive = lifetime_.token()] {
        if (!alive)
            return;
        // Emptied before `reregister`, which may have to schedule the next attempt and would be
        // refused while this one still counted as pending.
        recoveryTask_ = {};
        reregister();
    });
}

QCoro::Task<> VoiceClient::reregister()
{
    const Lifetime::Token alive = lifetime_.token();
    if (!wantsRegistration_ || isRegistered_)
        co_return;
    // Registration is left alone during a call and tried again after the next delay.
    if (isOnCall()) {
        scheduleRecovery(QStringLiteral("call in progress"));
        co_return;
    }
    std::optional<VoiceTokenReply> reply;
    // The local copy keeps the provider in being during the await, even if `tokenProvider` is
    // replaced meanwhile. A throw counts as no reply.
    if (TokenProvider provider = tokenProvider) {
        try {
            reply = co_await provider();
        } catch (...) {
        }
    }
    if (!alive)
        co_return;
    if (!reply) {
        scheduleRecovery(QStringLiteral("no token, probably offline"));
        co_return;
    }
    // Stored before `applyReply`, which may load another page that registers with it. In that
    // case, or when the reply ended the Twilio registration, nothing is left to do here.
    pendingToken_ = reply->token;
    if (applyReply(*reply) || !wantsRegistration_)
        co_return;
    if (isPageReady())
        registerIfReady();
    else if (!webPage_)
        loadPage();
    // A page that is still loading registers with the pending token when it is ready.
}

// ---- token reply and engines ----------------------------------------------------------

void VoiceClient::refreshToken()
{
    if (!tokenProvider)
        return;
    refreshTry(tokenProvider, 0);
}

// Asks for a token, and after each failure waits longer: `tokenRefreshWaitSeconds` once after the
// first, twice that after the second, until `tokenRefreshTries` have failed. The provider is
// passed by value, so all tries use the one they began with.
QCoro::Task<> VoiceClient::refreshTry(TokenProvider provider, int failedTries)
{
    const Lifetime::Token alive = lifetime_.token();
    std::optional<VoiceTokenReply> reply;
    try {
        reply = co_await provider();
    } catch (...) {
    }
    if (!alive)
        co_return;
    if (reply) {
        // A page that was just replaced takes the pending token when it is ready; only a page that
        // stayed needs the update script.
        if (!applyReply(*reply) && webPage_) {
            if (const auto script = VoicePageScripts::stringCall(QStringLiteral("tvUpdateToken"), reply->token))
                send(*script);
        }
        co_return;
    }
    const int failed = failedTries + 1;
    if (failed >= tokenRefreshTries) {
        log(QStringLiteral("Token refresh failed; the registration will lapse"));
        co_return;
    }
    clock_.after(tokenRefreshWaitSeconds * failed, this, [this, alive, provider, failed] {
        if (alive)
            refreshTry(provider, failed);
    });
}

// Returns whether the reply led to another page, so callers know not to send the old page's
// follow-up script.
bool VoiceClient::applyReply(const VoiceTokenReply& reply)
{
    const bool replaced = applyVoice(reply.voice);
    // Twilio had been given up for an account on Talvenor alone, and this reply, or a presence
    // that became unavailable, brings it back.
    if (incomingWanted_ && !wantsRegistration_ && keepsTwilio(reply.voice)) {
        log(QStringLiteral("The token reply keeps Twilio again; registering"));
        registerToken(reply.token);
        return replaced;
    }
    // Kept for the page now loading, or for the one that will load when the present call ends.
    if (wantsRegistration_ && (replaced || replacePageWhenIdle_))
        pendingToken_ = reply.token;
    return replaced;
}

// Brings the engines in line with the reply, in order: note the account's engine, start or stop
// the presence, give up Twilio if it is not kept, then change the page. The page comes last so
// that `tvUnregister` still reaches the one that is registered.
bool VoiceClient::applyVoice(const VoiceTokenReading& reading)
{
    const VoicePage* before = webPage_.get();
    const std::optional<QString> text = library();
    if (reading.incoming.contains(VoiceEngine::talvenor)) {
        accountOnTalvenor_ = true;
        if (!text && !missingLibraryLogged_) {
            missingLibraryLogged_ = true;
            log(QStringLiteral(
                "The account is on Talvenor Voice, but this build has no talvenor-voice.js: Twilio only"));
        }
    } else {
        accountOnTalvenor_ = false;
    }
    if (incomingWanted_ && accountOnTalvenor_ && text)
        ensurePresence().start();
    if (!accountOnTalvenor_ && presence_)
        presence_->stop(TalvenorPresence::StopReason::backendOff);
    if (incomingWanted_ && !keepsTwilio(reading) && wantsRegistration_) {
        stopKeepingRegistration();
        if (webPage_)
            send(VoicePageScripts::guardedCall(QStringLiteral("tvUnregister")));
    }
    applyRingDecision();
    replacePageIfKindChanged();
    // The old address is only compared. `closePage` keeps the retired page in memory until the
    // event loop runs, so a new page cannot have the same address. A first page, with none before
    // it, does not count as replaced.
    return before && webPage_.get() != before;
}

// Twilio is the fallback: it stays when the reply lists it, when there is no library to run the
// other engine, and when the page reported that engine unavailable.
bool VoiceClient::keepsTwilio(const VoiceTokenReading& reading)
{
    if (reading.incoming.contains(VoiceEngine::twilio))
        return true;
    if (!library())
        return true;
    return presence_ && presence_->phase() == TalvenorPresence::Phase::unavailable;
}

// The presence's recovery ends here. A reply decides anew which engine runs; without one, or
// without a provider, the presence schedules another reading with a longer delay.
QCoro::Task<> VoiceClient::readVoiceAgain()
{
    const Lifetime::Token alive = lifetime_.token();
    std::optional<VoiceTokenReply> reply;
    if (TokenProvider provider = tokenProvider) {
        try {
            reply = co_await provider();
        } catch (...) {
        }
        if (!alive)
            co_return;
    }
    if (reply)
        applyReply(*reply);
    else if (presence_)
        presence_->tokenReplyUnavailable();
}

TalvenorPresence& VoiceClient::ensurePresence()
{
    if (presence_)
        return *presence_;
    presence_ = makePresence_();
    const Lifetime::Token alive = lifetime_.token();
    presence_->evaluate = [this, alive](const QString& script) {
        // The false is a signal as well: the presence takes it to mean that it must wait and ask
        // for a page.
        if (!alive || !isPageReady() || loadedPageKind_ != PageKind::talvenor)
            return false;
        webPage_->evaluate(script);
        return true;
    };
    presence_->onNeedsPage = [this, alive] {
        if (!alive)
            return;
        // An existing page is either still loading, and will report when ready, or of the other
        // kind, and is then replaced as soon as no call stands in the way.
        if (webPage_)
            replacePageIfKindChanged();
        else
            loadPage();
    };
    presence_->onRevoked = [this, alive] {
        if (alive)
            readVoiceAgain();
    };
    presence_->onPhaseChange = [this, alive](TalvenorPresence::Phase phase) {
        if (!alive)
            return;
        log(QStringLiteral("Talvenor Voice: ") + TalvenorPresence::name(phase));
        applyRingDecision();
        // With the phase now unavailable, `keepsTwilio` is true, so the refreshed reply runs
        // through `applyReply` into `registerToken`, and calls can ring through Twilio again.
        if (phase == TalvenorPresence::Phase::unavailable && incomingWanted_ && !wantsRegistration_) {
            log(QStringLiteral("Talvenor Voice is unavailable here; Twilio registers again"));
            refreshToken();
        }
    };
    return *presence_;
}

// Stops receiving on both engines but leaves the page loaded, so calls can still be placed.
// `teardown` goes further and closes it.
void VoiceClient::unregister(TalvenorPresence::StopReason reason)
{
    incomingWanted_ = false;
    stopKeepingRegistration();
    if (webPage_)
        send(VoicePageScripts::guardedCall(QStringLiteral("tvUnregister")));
    if (presence_)
        presence_->stop(reason);
    applyRingDecision();
}

void VoiceClient::teardown()
{
    incomingWanted_ = false;
    stopKeepingRegistration();
    if (webPage_)
        send(VoicePageScripts::guardedCall(QStringLiteral("tvUnregister")));
    if (presence_)
        presence_->stop(TalvenorPresence::StopReason::signedOut);
    // Both are cleared before `setState` below, which could otherwise schedule a page change for
    // an account that has gone. The scripts above had to go out while the page was still open.
    accountOnTalvenor_ = false;
    replacePageWhenIdle_ = false;
    closePage();
    pendingParams_.clear();
    pendingToken_.reset();
    setState(State::idle());
}

// ---- calls ------------------------------------------------------------------------------

void VoiceClient::connect(const QString& token, const QVariantMap& params)
{
    // Kept until the page can place the call. If the page is still loading, nothing more happens
    // here, and its "ready" event goes on in `connectIfReady`. Empty `params` count as no call
    // waiting.
    pendingParams_ = params;
    pendingToken_ = token;
    liveSince = std::nullopt;
    callSid = std::nullopt;
    lastCancelReason_.reset();
    if (!webPage_)
        loadPage();
    else if (isPageReady())
        connectIfReady();
}

void VoiceClient::connectIfReady()
{
    if (!pendingToken_ || !webPage_ || pendingParams_.isEmpty())
        return;
    liveSince = std::nullopt;
    callSid = std::nullopt;
    // Taken out before anything is sent, so a second "ready" cannot place the same call again.
    const QVariantMap params = std::exchange(pendingParams_, {});
    setState(State::connecting());
    if (const auto script = VoicePageScripts::connectCall(*pendingToken_, params))
        send(*script);
    else
        setState(State::failed(QStringLiteral("The call could not be set up.")));
}

void VoiceClient::hangUp()
{
    pendingParams_.clear();
    const auto k = state.get().kind;
    // A page that is not ready will report no "disconnected", so the state is set here. Otherwise
    // the state waits for the page's event.
    if ((k == State::Kind::loading || k == State::Kind::connecting) && !isPageReady())
        setState(State::idle());
    if (webPage_)
        send(VoicePageScripts::guardedCall(QStringLiteral("tvHangUp")));
}

void VoiceClient::answerIncoming()
{
    // Silences the ringer at once. `state` stays incoming until the page reports that the call is
    // connecting.
    incomingAnswered_ = true;
    applyRingDecision();
    if (webPage_)
        send(VoicePageScripts::guardedCall(QStringLiteral("tvAnswer")));
}

void VoiceClient::rejectIncoming()
{
    if (webPage_)
        send(VoicePageScripts::guardedCall(QStringLiteral("tvReject")));
    // Does not wait for the page: leaving the incoming state is what stops the ringer.
    if (state.get().kind == State::Kind::incoming)
        setState(isPageReady() ? State::ready() : State::idle());
}

void VoiceClient::setMuted(bool on)
{
    // The wish is kept even without a ready page and sent at the next "ready"; the microphone and
    // phone tap setters below work the same way.
    mutedWanted_ = on;
    if (isPageReady())
        send(VoicePageScripts::boolCall(QStringLiteral("tvSetMuted"), on));
}

void VoiceClient::setPreferredMicrophone(const std::optional<QString>& name)
{
    preferredMicrophoneName_ = name;
    if (!isPageReady())
        return;
    if (const auto script = VoicePageScripts::stringCall(QStringLiteral("tvSetMic"), name.value_or(QString())))
        send(*script);
}

void VoiceClient::setPhoneTap(bool on)
{
    phoneTapWanted_ = on;
    if (isPageReady())
        send(VoicePageScripts::boolCall(QStringLiteral("tvPhoneTap"), on));
}

void VoiceClient::sendMeetingAudio(const QString& base64)
{
    // Only Base64 text goes between the quotes of the script call.
    if (!isPageReady() || !isOnCall() || !isBase64Text(base64))
        return;
    // The check above let only ASCII through, so the conversion to Latin-1 loses nothing.
    send(VoicePageScripts::meetingAudioCall(base64.toLatin1()));
}

void VoiceClient::useRingtone(const QUrl& file)
{
    (void)ringer().use(file);
    // Sent again because a ringer that had no usable tone may have one now, and the page must then
    // leave the ringing to it.
    applyRingMode();
}

// ---- call audio ----------------------------------------------------------------------------

void VoiceClient::receivePhoneAudio(const QVariant& body)
{
    // Tested first, so nothing is decoded when nobody listens.
    if (!onPhoneAudio)
        return;
    // The span points into the local `audio`: a receiver that needs the samples after the call
    // must copy them.
    if (const std::optional<PhoneAudio> audio = decodePhoneAudio(body))
        onPhoneAudio(std::span<const float>(audio->samples.data(), audio->samples.size()), audio->sampleRate);
}

// ---- class functions ----------------------------------------------------------------------

bool VoiceClient::isTalvenorCallSid(const QString& sid)
{
    // "PV" and 32 lowercase hex digits make 34 characters; an uppercase A to F is refused.
    if (sid.size() != 34 || !sid.startsWith(QLatin1String("PV")))
        return false;
    for (qsizetype i = 2; i < sid.size(); ++i) {
        const ushort c = sid.at(i).unicode();
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A lapse is told by one of these codes anywhere in the text, or by the prefix "register:" with no
// code at all. `handlePageEvent` uses the answer to choose between a quiet recovery and the failed
// state.
bool VoiceClient::isRegistrationLapse(const QString& detail)
{
    static const char* const codes[] = {"31005", "31009", "20101", "20104", "31000", "53000", "53001"};
    for (const char* code : codes) {
        if (detail.contains(QLatin1String(code)))
            return true;
    }
    return detail.startsWith(QLatin1String("register:"));
}

} // namespace talvenor
