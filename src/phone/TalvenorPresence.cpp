/*
 * Keeps the voice library's device in the voice page started while `wanted_` is set, and performs
 * the server requests that the library asks for. `start`, `wake`, the watchdog and the recovery
 * timer send scripts out through `evaluate`, and the page's events come back through `handle`.
 * Registrar asks and the server part of `stop` share one queue, `chain_`, which `pump` works
 * through one operation at a time. Coroutines and timer or watch callbacks hold a lifetime token
 * and check it before they touch members. `pageAvailable_` has three values: unset until the page
 * has told, then true or false, and only false holds back start scripts.
 */
#include "phone/TalvenorPresence.h"

#include "foundation/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace talvenor {

namespace {

void log(const QString& text)
{
    Log::write(QStringLiteral("TalvenorVoice"), text);
}

// Sorted keys (QJsonObject keeps them sorted); "/" is never escaped by Qt's writer.
QString json(const QJsonArray& array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Indexed by `recoveryAttempt_`, held within 0 to 3: losses in a row wait 3, 10, 30, 60 and then
// 60 s each time. A "registered" status and `stop` set the count back to 0.
const double recoveryDelays[] = {3, 10, 30, 60};

} // namespace

QString TalvenorPresence::name(Phase phase)
{
    switch (phase) {
    case Phase::off: return QStringLiteral("off");
    case Phase::waitingForPage: return QStringLiteral("waitingForPage");
    case Phase::registering: return QStringLiteral("registering");
    case Phase::registered: return QStringLiteral("registered");
    case Phase::unregistered: return QStringLiteral("unregistered");
    case Phase::unavailable: return QStringLiteral("unavailable");
    }
    return {};
}

QString TalvenorPresence::text(StopReason reason)
{
    switch (reason) {
    case StopReason::receiveCallsOff: return QStringLiteral("receive calls off");
    case StopReason::signedOut: return QStringLiteral("signed out");
    case StopReason::backendOff: return QStringLiteral("talvenor left the token reply");
    case StopReason::notReady: return QStringLiteral("phone not ready");
    }
    return {};
}

TalvenorPresence::TalvenorPresence(std::unique_ptr<VoiceRegistering> registration, DesktopVoiceInfo info, Clock* clock,
                                   std::unique_ptr<WakeAndNetwork> watch)
    : registration_(std::move(registration)), info_(std::move(info)), clock_(clock ? *clock : Clock::shared()),
      watch_(watch ? std::move(watch) : WakeAndNetwork::makeSystem())
{
}

// The lifetime ends first, so a callback that still runs finds its token dead and returns.
TalvenorPresence::~TalvenorPresence()
{
    lifetime_.end();
    recovery_.cancel();
    watchdog_.cancel();
    if (watching_)
        watch_->stopWatching();
}

// The new phase is stored before the listener is told, so a listener that reads `phase()` sees it.
// Setting the current phase again tells nobody.
void TalvenorPresence::setPhase(Phase phase)
{
    if (phase == phase_)
        return;
    phase_ = phase;
    if (onPhaseChange)
        onPhaseChange(phase);
}

QJsonObject TalvenorPresence::startOptions() const
{
    QJsonObject options;
    if (info_.appVersion)
        options.insert(QStringLiteral("appVersion"), *info_.appVersion);
    options.insert(QStringLiteral("debugBuild"), info_.debugBuild);
    options.insert(QStringLiteral("deviceId"), registration_->deviceId());
    options.insert(QStringLiteral("osVersion"), info_.osVersion);
    return options;
}

// May be called repeatedly, as it is for each token reply that names this engine. Only the first
// call after a stop logs and leaves `off`; later ones send the script again unless the device is
// registering or registered. In phase `unavailable` the wish and the observers are still set, but
// no script goes out until the page has gone away and the phase changes.
void TalvenorPresence::start()
{
    const bool wasWanted = wanted_;
    wanted_ = true;
    startObserving();
    if (phase_ == Phase::unavailable)
        return;
    if (!wasWanted) {
        log(QStringLiteral("Registering this Mac (device ") + registration_->deviceId() + QLatin1Char(')'));
        if (phase_ == Phase::off)
            setPhase(Phase::waitingForPage);
    }
    if (phase_ != Phase::registering && phase_ != Phase::registered)
        sendStart();
}

// Sends nothing once the page has said that it lacks the library. While that is unknown it tries,
// because the library reports only from inside a page.
void TalvenorPresence::sendStart()
{
    if (pageAvailable_ == false)
        return;
    // `json` writes arrays only, so the options travel as a one-element array and the script takes
    // element 0. The `&&` makes the script do nothing on a page without the function.
    const QString script = QStringLiteral("window.tvPvStart && window.tvPvStart(") + json(QJsonArray{startOptions()})
        + QStringLiteral("[0]); undefined");
    // False means that no suitable page is ready. The phase changes before a page is asked for,
    // since loading one may call back into this object; `pageIsReady` then sends the start again.
    if (!evaluate(script)) {
        setPhase(Phase::waitingForPage);
        if (onNeedsPage)
            onNeedsPage();
        return;
    }
    if (phase_ != Phase::registered)
        setPhase(Phase::registering);
}

void TalvenorPresence::pageIsReady()
{
    if (pageAvailable_ != false && wanted_)
        sendStart();
}

// What was learnt about the library belonged to the old page, so it is forgotten: `unavailable`
// becomes `waitingForPage` when presence is wanted, and the next page is tried afresh.
void TalvenorPresence::pageDidGoAway()
{
    pageAvailable_.reset();
    if (phase_ != Phase::off)
        setPhase(wanted_ ? Phase::waitingForPage : Phase::off);
}

// Passes the guard while this run has a registration, even when presence is no longer wanted.
// After `receiveCallsOff` the registration remains known, so a later `signedOut` still gets
// through and unregisters it.
void TalvenorPresence::stop(StopReason reason)
{
    if (!wanted_ && !registeredThisRun_)
        return;
    log(QStringLiteral("Unregistering this Mac: ") + text(reason));
    wanted_ = false;
    stopObserving();
    recovery_.cancel();
    recoveryAttempt_ = 0;
    evaluate(QStringLiteral("window.tvPvStop && window.tvPvStop(); undefined"));
    if (phase_ != Phase::unavailable)
        setPhase(Phase::off);
    // Read before it is cleared, because the value decides below whether the server has to be
    // told.
    const bool registered = registeredThisRun_;
    if (reason != StopReason::receiveCallsOff)
        registeredThisRun_ = false;
    if (!registered)
        return;
    VoiceRegistering* registration = registration_.get();
    if (reason == StopReason::receiveCallsOff) {
        // Queued rather than run at once, so that it follows registrar asks already waiting and an
        // earlier register cannot land after it.
        enqueue([registration]() -> QCoro::Task<> {
            try {
                co_await registration->setReceiveCalls(false);
            } catch (const VoiceRegistrationError& e) {
                log(QStringLiteral("Receive Calls off did not reach the server: ") + e.description());
            } catch (const std::exception& e) {
                log(QStringLiteral("Receive Calls off did not reach the server: ") + QString::fromUtf8(e.what()));
            }
        });
    } else {
        enqueue([registration]() -> QCoro::Task<> { co_await registration->unregister(); });
    }
}

// Called when reading the token reply gave nothing. The recovery timer then reads it once more
// through `onRevoked`, so repeated failures wait longer and longer.
void TalvenorPresence::tokenReplyUnavailable()
{
    scheduleRecovery(QStringLiteral("token reply unavailable"), true);
}

void TalvenorPresence::wake(const QString& reason)
{
    if (!wanted_ || pageAvailable_ == false)
        return;
    const double now = clock_.now();
    // A wake and the network change that comes with it count as one. After a wake at 100 s, a
    // network change at 101 s is dropped and one at 102 s passes.
    if (lastWake_ && now < *lastWake_ + 2)
        return;
    lastWake_ = now;
    log(reason + QStringLiteral(": registering again"));
    // A device that is not registering needs the full start; one that is under way or registered
    // only gets the lighter wake script.
    if (phase_ != Phase::registering && phase_ != Phase::registered) {
        sendStart();
        return;
    }
    if (!evaluate(QStringLiteral("window.tvPvWake && window.tvPvWake(); undefined"))) {
        setPhase(Phase::waitingForPage);
        if (onNeedsPage)
            onNeedsPage();
    }
}

void TalvenorPresence::startObserving()
{
    if (!watchdog_.isScheduled()) {
        // Catches a device left unregistered with nothing pending. A scheduled recovery goes
        // first, so the watchdog does not cut its delay short.
        watchdog_ = clock_.every(watchdogSeconds, nullptr, [this, alive = lifetime_.token()] {
            if (!alive)
                return;
            if (wanted_ && pageAvailable_ != false && !recovery_.isScheduled() && phase_ != Phase::registering
                && phase_ != Phase::registered)
                sendStart();
        });
    }
    if (!watching_) {
        watching_ = true;
        watch_->watch(
            [this, alive = lifetime_.token()] {
                if (alive)
                    wake(QStringLiteral("wake"));
            },
            [this, alive = lifetime_.token()](bool satisfied, QStringList interfaces) {
                if (alive)
                    networkChanged(satisfied, interfaces);
            });
    }
}

void TalvenorPresence::stopObserving()
{
    watchdog_.cancel();
    if (watching_) {
        watch_->stopWatching();
        watching_ = false;
    }
    // Without this, the first network report after the next start would be compared with an
    // outdated one and could count as a change.
    lastPath_.reset();
}

void TalvenorPresence::networkChanged(bool satisfied, const QStringList& interfaces)
{
    // The first report only sets the baseline. Going offline wakes nothing; coming back does, even
    // on the same interfaces, and so does a different interface list while online. For example,
    // online on A, offline, online on A gives one wake, at the third report.
    const bool changed = lastPath_ && satisfied && (!lastPath_->first || lastPath_->second != interfaces);
    lastPath_ = std::make_pair(satisfied, interfaces);
    if (changed)
        wake(QStringLiteral("network change"));
}

// Whether the library loaded is recorded, and registrar asks are queued, even when presence is not
// wanted; the phase and error handling below stop at `wanted_`.
void TalvenorPresence::handle(const QString& event, const QString& detail)
{
    if (event == QLatin1String("pvUnavailable")) {
        pageAvailable_ = false;
        setPhase(Phase::unavailable);
        log(QStringLiteral("The voice page has no Talvenor Voice (") + detail + QStringLiteral("); this Mac rings through Twilio only"));
    } else if (event == QLatin1String("pvRegistrar")) {
        answerRegistrar(detail);
    } else if (event == QLatin1String("pvStatus")) {
        if (detail.startsWith(QLatin1String("loaded")))
            pageAvailable_ = true;
        if (!wanted_)
            return;
        if (detail == QLatin1String("registering")) {
            setPhase(Phase::registering);
        } else if (detail == QLatin1String("registered")) {
            setPhase(Phase::registered);
            recoveryAttempt_ = 0;
            recovery_.cancel();
        } else if (detail == QLatin1String("unregistered") || detail == QLatin1String("destroyed")) {
            setPhase(Phase::unregistered);
        }
    } else if (event == QLatin1String("pvError")) {
        if (!wanted_)
            return;
        const std::optional<int> code = errorCode(detail);
        // Only these codes start a recovery. An error with another code, or with none, changes
        // nothing here.
        static const QList<int> recovering{20101, 20104, 31000, 31201, 31400, 53001};
        if (code && recovering.contains(*code))
            scheduleRecovery(QStringLiteral("stopped by %1").arg(*code), true);
    }
}

std::optional<int> TalvenorPresence::errorCode(const QString& text)
{
    int length = 0;
    int value = 0;
    // Runs one step past the end, where a null character closes a run of digits that ends the
    // text.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        const QChar c = i < text.size() ? text[i] : QChar();
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            // Digits after the sixth are counted but not added, so a long run cannot overflow
            // `value`. In "123456 20101" the first run has length 6 and is passed over, and 20101
            // is returned.
            if (length < 6)
                value = value * 10 + (c.unicode() - '0');
            ++length;
            continue;
        }
        if (length == 5)
            return value;
        length = 0;
        value = 0;
    }
    return std::nullopt;
}

void TalvenorPresence::scheduleRecovery(const QString& reason, bool readTokenReply)
{
    // One recovery at a time: further errors during the wait neither restart the timer nor raise
    // the count.
    if (!wanted_ || recovery_.isScheduled())
        return;
    const double seconds = recoveryDelays[std::clamp(recoveryAttempt_, 0, 3)];
    ++recoveryAttempt_;
    log(QStringLiteral("Registration lost (") + reason + QStringLiteral("); asking again in %1 s").arg(seconds));
    recovery_ = clock_.after(seconds, [this, readTokenReply, alive = lifetime_.token()] {
        if (!alive)
            return;
        // Dropped before the work below, which may need to schedule the next recovery and would be
        // refused while one is pending.
        recovery_ = TimerToken();
        if (!wanted_)
            return;
        // Reading the token reply first lets the owner find out whether the account still uses
        // this engine before anything registers again.
        if (readTokenReply && onRevoked)
            onRevoked();
        else
            sendStart();
    });
}

// `pump` runs until its first suspension inside this call; while it is suspended, new operations
// only join the queue.
void TalvenorPresence::enqueue(std::function<QCoro::Task<>()> operation)
{
    chain_.push_back(std::move(operation));
    if (!chainRunning_)
        pump();
}

QCoro::Task<> TalvenorPresence::pump()
{
    const Lifetime::Token alive = lifetime_.token();
    chainRunning_ = true;
    // The token is tested before `chain_`, since the object may have been destroyed while an
    // operation was awaited.
    while (alive && !chain_.empty()) {
        // The closure stays in this local for the whole await: a lambda coroutine reads its
        // captures from the closure, not from its own frame.
        auto operation = std::move(chain_.front());
        chain_.pop_front();
        co_await operation();
    }
    if (alive)
        chainRunning_ = false;
}

void TalvenorPresence::answerRegistrar(const QString& detail)
{
    const QJsonDocument document = QJsonDocument::fromJson(detail.toUtf8());
    const QJsonObject ask = document.object();
    const QJsonValue id = ask.value(QLatin1String("id"));
    const QJsonValue op = ask.value(QLatin1String("op"));
    // An ask needs an id of 1 to 64 characters and a text `op`. Without a usable id there is
    // nothing to address an answer to, so a bad ask is only logged.
    if (!document.isObject() || !id.isString() || id.toString().isEmpty() || id.toString().size() > 64 || !op.isString()) {
        log(QStringLiteral("A registrar ask that did not parse: ") + detail.left(120));
        return;
    }
    const bool on = ask.value(QLatin1String("on")).toBool(false);
    enqueue([this, alive = lifetime_.token(), id = id.toString(), op = op.toString(), on]() -> QCoro::Task<> {
        if (alive)
            co_await runAsk(id, op, on);
    });
}

// The parameters are taken by value because they must outlive the caller across the awaits. While
// the object lives, each ask gets one answer, as a failure too when a request throws.
QCoro::Task<> TalvenorPresence::runAsk(QString id, QString op, bool on)
{
    const Lifetime::Token alive = lifetime_.token();
    try {
        if (op == QLatin1String("register")) {
            // The ask may have waited in the queue while `stop` ran; it is answered without a
            // grant, and no request is made.
            if (!wanted_) {
                answer(id, std::nullopt);
                co_return;
            }
            VoiceRegistrationReply reply = co_await registration_->registerDevice();
            if (!alive)
                co_return;
            registeredThisRun_ = true;
            // The server may still have receiving switched off, as after a stop for
            // `receiveCallsOff`. The second reply then replaces the first as the answer.
            if (!reply.receiveCalls && wanted_) {
                reply = co_await registration_->setReceiveCalls(true);
                if (!alive)
                    co_return;
            }
            // `wanted_` is read again because a stop may have come during the requests; the page
            // then gets no grant.
            answer(id, wanted_ ? std::optional(reply) : std::nullopt);
        } else if (op == QLatin1String("setReceiveCalls")) {
            const VoiceRegistrationReply reply = co_await registration_->setReceiveCalls(on);
            if (alive)
                answer(id, reply);
        } else if (op == QLatin1String("remove")) {
            co_await registration_->unregister();
            if (!alive)
                co_return;
            registeredThisRun_ = false;
            send(id, true, QJsonObject());
        } else {
            // Thrown so that the handler below answers it like any failed request.
            throw VoiceRegistrationError(31400, std::nullopt, std::nullopt, QStringLiteral("Unknown registrar call ") + op);
        }
    } catch (const VoiceRegistrationError& e) {
        if (!alive)
            co_return;
        log(QStringLiteral("Registration failed (") + op + QStringLiteral("): ") + e.description());
        answer(id, e);
    } catch (const std::exception& e) {
        if (!alive)
            co_return;
        QJsonObject value;
        value.insert(QStringLiteral("code"), 31005);
        value.insert(QStringLiteral("message"), QString::fromUtf8(e.what()).left(200));
        send(id, false, value);
    }
}

// No reply means a positive answer without a grant: this device's own id, receiving off and a null
// `presence`.
void TalvenorPresence::answer(const QString& id, const std::optional<VoiceRegistrationReply>& reply)
{
    QJsonObject value;
    value.insert(QStringLiteral("deviceId"), reply ? reply->deviceId : registration_->deviceId());
    value.insert(QStringLiteral("receiveCalls"), reply ? reply->receiveCalls : false);
    if (reply && reply->presence) {
        QJsonObject grant;
        grant.insert(QStringLiteral("expiresAt"), double(reply->presence->expiresAt));
        grant.insert(QStringLiteral("refreshAt"), double(reply->presence->refreshAt));
        grant.insert(QStringLiteral("signal"), reply->presence->signal);
        grant.insert(QStringLiteral("ticket"), reply->presence->ticket);
        value.insert(QStringLiteral("presence"), grant);
    } else {
        value.insert(QStringLiteral("presence"), QJsonValue::Null);
    }
    send(id, true, value);
}

void TalvenorPresence::answer(const QString& id, const VoiceRegistrationError& error)
{
    QJsonObject value;
    value.insert(QStringLiteral("code"), error.code);
    value.insert(QStringLiteral("message"), error.message.left(200));
    if (error.serverCode)
        value.insert(QStringLiteral("serverCode"), *error.serverCode);
    send(id, false, value);
}

// The id and the value go in as JSON, so quotes inside them remain part of their strings. The
// result of `evaluate` is ignored: when the page has gone, so has the one who asked.
void TalvenorPresence::send(const QString& id, bool ok, const QJsonValue& value)
{
    evaluate(QStringLiteral("(function (a) { if (window.tvPvAnswer) window.tvPvAnswer(a[0], ")
             + (ok ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", a[1]); })(")
             + json(QJsonArray{id, value}) + QStringLiteral("); undefined"));
}

} // namespace talvenor
