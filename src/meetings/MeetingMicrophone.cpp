/*
 * Puts a virtual microphone in front of the real one during a meeting: the real device is captured
 * into a mixer, the mixer is rendered into a feed device, and the default input is pointed at the
 * virtual microphone. Calls run prepare(), switchDefault(), restoreDefault(), shutdown();
 * restoreDefault() needs the plan that shutdown() drops. State is kept on the main thread, streams
 * open and close on ioQueue_, and coroutines test a lifetime token or a Loop after waiting,
 * because the owner may be gone. The plan is also persisted, so that an interrupted run can be put
 * right at the next launch.
 */
#include "meetings/MeetingMicrophone.h"

#include "audio/SampleRateConverter.h"
#include "foundation/ClockSleep.h"
#include "foundation/DefaultsStore.h"
#include "foundation/Log.h"
#include "meetings/MeetingDetection.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <coroutine>

namespace talvenor {

namespace {

const QString kComponent = QStringLiteral("MeetingMicrophone");
const QString feedUID = AudioDevices::virtualFeedUID;
const QString microphoneUID = AudioDevices::virtualMicrophoneUID;
// The most frames one reading of the tap takes: about 1.37 s at 48 kHz, where a 40 ms reading
// normally finds 1920.
constexpr uint32_t tapCapacity = 65536;
constexpr double tapRate = 16000;

void log(const QString& text)
{
    Log::write(kComponent, text);
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Dropping a QCoro task does not stop its coroutine. What is started through here therefore
// outlives the call, must take its arguments by value, and has to check its Loop or lifetime token
// before touching the owner.
void detach(QCoro::Task<void> task)
{
    Q_UNUSED(task); // runs to its end by itself
}

// The real-time trampolines: one IO cycle in the mixer's buffer shapes. No locks, no
// allocation: everything lives on the stack.
void microphoneCycle(const DeviceIOCycle& cycle, void* mixer) noexcept
{
    // One interleaved buffer of 32-bit floats, its size in bytes: 512 stereo frames give 512 * 2 *
    // 4 = 4096. The const_cast is there because the buffer shape has no const variant for input.
    MMAudioBufferList input{1, {{cycle.channels, cycle.frames * cycle.channels * 4, const_cast<float*>(cycle.input)}}};
    MMAudioTimeStamp time{};
    // Without a valid host time the flags stay zero, which tells the mixer not to rely on
    // mHostTime.
    if (cycle.hostTimeValid) {
        time.mHostTime = cycle.hostTime;
        time.mFlags = kMMTimeStampHostTimeValid;
    }
    MMMicrophoneIOProc(0, &time, &input, &time, nullptr, &time, mixer);
}

void feedCycle(const DeviceIOCycle& cycle, void* mixer) noexcept
{
    MMAudioBufferList output{1, {{cycle.channels, cycle.frames * cycle.channels * 4, cycle.output}}};
    MMFeedIOProc(0, nullptr, nullptr, nullptr, &output, nullptr, mixer);
}

// The capture and the feed run together: one wake-up of this process per graph cycle for
// both, and the mix rendered in a cycle already holds that cycle's microphone frames.
const QString together = QStringLiteral("talvenor.meeting-microphone");

// Create and start on the IO worker; a procedure that does not start is destroyed again.
DeviceIO* createAndStart(const QString& uid, DeviceIOHost::Direction direction, double rate, DeviceIOProc proc,
                         MMMixer* mixer)
{
    std::unique_ptr<DeviceIO> io = DeviceIOHost::shared().create(uid, direction, rate, proc, mixer, together);
    // When the start fails, the unique_ptr destroys the stream here, still on the IO worker.
    if (!io || !io->start())
        return nullptr;
    // Ownership leaves as a raw pointer because it has to cross back to the main thread; the
    // caller must store it in a member or delete it.
    return io.release();
}

// Resumes on the main thread once `work` has run on `queue`; `inFlight` counts it meanwhile.
struct OnQueue {
    SerialQueue& queue;
    // May capture locals of the waiting coroutine by reference: its frame stays suspended, and so
    // in place, until the work has run.
    std::function<void()> work;
    // Points into the owner, so after the wait it may be written just while `alive` holds.
    int* inFlight;
    Lifetime::Token alive;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        ++*inFlight;
        // The closure carries copies of what it needs, so neither the worker nor the main-thread
        // step reads this awaiter.
        queue.async([work = std::move(work), handle, inFlight = inFlight, alive = alive] {
            work();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [handle, inFlight, alive] {
                    if (alive)
                        --*inFlight;
                    // Resumes even when the owner is gone, so that the coroutine can end and free
                    // what its work created. The code after the co_await must therefore check its
                    // own token first.
                    handle.resume();
                },
                Qt::QueuedConnection);
        });
    }
    void await_resume() const noexcept {}
};

QString quotedNames(const std::vector<uint32_t>& ids)
{
    QStringList names;
    for (uint32_t id : ids)
        names << QLatin1Char('"') + AudioDevices::string(id, AudioDevices::StringProperty::name).value_or(QStringLiteral("?"))
                     + QLatin1Char('"');
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

} // namespace

// A repeating main-thread loop's cancellation; cancel() also ends its current wait at once,
// so a cancelled loop finishes (and frees itself) straight away.
struct MeetingMicrophone::Loop {
    // Stays true once set: a Loop is used for one run, and a restart makes a new one.
    bool cancelled = false;
    // Set while a Nap waits, empty otherwise.
    std::function<void()> wake;
    void cancel()
    {
        // Set before the wake-up, because w() resumes the coroutine right here and its next step
        // is to test this flag. `wake` is emptied first, so a second cancel() cannot resume the
        // same wait again.
        cancelled = true;
        if (auto w = std::exchange(wake, {}))
            w();
    }
};

namespace {

struct Nap {
    MeetingMicrophone::Loop* loop; // the waiting coroutine keeps it alive
    double seconds;
    // A loop that is already cancelled does not wait at all; the flag it tests afterwards ends it.
    bool await_ready() const noexcept { return loop->cancelled; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Shared by the timer and the wake-up. Whichever comes first sets it and resumes; the
        // other sees true and returns, as resuming one coroutine handle twice is undefined.
        auto resumed = std::make_shared<bool>(false);
        auto token = std::make_shared<TimerToken>();
        auto* l = loop;
        *token = Clock::shared().after(seconds, nullptr, [handle, resumed, l] {
            if (std::exchange(*resumed, true))
                return;
            // The wait is over, so a cancel() made by the resumed code must find no wake-up for
            // it.
            l->wake = nullptr;
            handle.resume();
        });
        loop->wake = [handle, resumed, token] {
            token->cancel();
            if (std::exchange(*resumed, true))
                return;
            handle.resume();
        };
    }
    void await_resume() const noexcept {}
};

} // namespace

// Use as `auto step = onIOQueue(...); co_await step;`. The return type is deduced, so this
// definition has to come before its uses in the file.
auto MeetingMicrophone::onIOQueue(std::function<void()> work)
{
    return OnQueue{ioQueue_, std::move(work), &ioInFlight_, lifetime_.token()};
}

const MeetingMicrophone::State MeetingMicrophone::State::off{MeetingMicrophone::State::Kind::off, false, {}};
const MeetingMicrophone::State MeetingMicrophone::State::starting{MeetingMicrophone::State::Kind::starting, false, {}};

// ---- pure rules -------------------------------------------------------------------

MeetingMicrophone::Plan MeetingMicrophone::Plan::make(const QString& defaultUID, const QStringList& meetingReads,
                                                      const QStringList& ours)
{
    // The first device the meeting app reads that is not one of ours wins. With default "A" and
    // reads {virtual microphone, "B"} the plan is original "A", physical "B"; with no such read
    // both are "A".
    for (const QString& uid : meetingReads)
        if (!ours.contains(uid))
            return Plan{defaultUID, uid};
    return Plan{defaultUID, defaultUID};
}

QString MeetingMicrophone::Recovery::description() const
{
    switch (kind) {
    case Kind::setDefault:
        return QStringLiteral("setDefault(\"%1\")").arg(uid);
    case Kind::watch:
        return QStringLiteral("watch");
    case Kind::nothing:
        break;
    }
    return QStringLiteral("nothing");
}

// Decides from its arguments alone, touching no device, what to do with keys left by an earlier
// run. Keys marked active mean the run ended during a takeover; otherwise it ended while waiting
// for the meeting app to let go of the interim device.
MeetingMicrophone::Recovery MeetingMicrophone::decideRecovery(const Persisted& keys, const QStringList& alive,
                                                              bool appReadsInterim,
                                                              const std::optional<QString>& current, QString* label)
{
    if (label)
        *label = keys.active ? QStringLiteral("live") : QStringLiteral("pending");
    if (!keys.original)
        return Recovery::nothing();
    // The takeover was under way, so the default may still point at our virtual device. The
    // original is preferred, then the interim one, and with neither present nothing is changed.
    if (keys.active) {
        if (alive.contains(*keys.original))
            return Recovery::setDefault(*keys.original);
        if (keys.interim && alive.contains(*keys.interim))
            return Recovery::setDefault(*keys.interim);
        return Recovery::nothing();
    }
    // Without an interim device there was no second step to finish.
    if (!keys.interim)
        return Recovery::nothing();
    // Changing the default now could pull the device from under an app that still records from it,
    // so the wait is taken up again.
    if (appReadsInterim)
        return Recovery::watch();
    // The default is neither the interim device nor missing, so someone chose it. With original
    // "A", interim "B" and current "C" present, "C" stays; with current "B" the next test goes
    // back to "A".
    if (current && *current != *keys.interim && alive.contains(*current))
        return Recovery::nothing();
    if (alive.contains(*keys.original))
        return Recovery::setDefault(*keys.original);
    return Recovery::nothing();
}

// Both ends of the virtual device. They must not be picked as the physical microphone, or the
// mixer would be fed its own output.
QStringList MeetingMicrophone::ours()
{
    return {microphoneUID, feedUID};
}

// ---- life -------------------------------------------------------------------------

MeetingMicrophone::MeetingMicrophone() = default;

MeetingMicrophone::~MeetingMicrophone()
{
    // Ended before the cancels below: cancel() resumes a waiting coroutine inside this destructor,
    // and it has to find the token dead already.
    lifetime_.end();
    if (auto t = std::exchange(watchTask_, nullptr))
        t->cancel();
    // A cancelled wait leaves the persisted keys in place, so the next launch can still finish the
    // restore.
    if (auto t = std::exchange(pendingRestoreTask_, nullptr))
        t->cancel();
    removeListeners();
    statsTimer_.cancel();
    // The same order as stopProcs, done at once: nothing may touch the mixer once it is freed.
    if (tapReader_) {
        MicrophoneTapReader* reader = tapReader_.get();
        // Waits for a reading in progress; after this no drain() can reach the mixer.
        reader->queue().sync([reader] { reader->stop(); });
        tapReader_.reset();
    }
    DeviceIO* microphone = microphoneProc_.release();
    DeviceIO* feed = feedProc_.release();
    if (microphone || feed)
        ioQueue_.sync([microphone, feed] {
            delete microphone;
            delete feed;
        });
    if (MMMixer* m = std::exchange(mixer_, nullptr))
        MMMixerDestroy(m);
}

// The wish is kept in the member as well, since there is a mixer just between startAudio() and
// stopProcs(); startAudio() hands it to each new one.
void MeetingMicrophone::setMicrophoneMuted(bool muted)
{
    microphoneMuted_ = muted;
    if (mixer_)
        MMMixerSetMicrophoneMuted(mixer_, muted);
}

// Samples that arrive while there is no mixer are dropped, as are empty or null blocks.
void MeetingMicrophone::writeCallers(const float* samples, uint32_t count, double rate)
{
    if (mixer_ && samples && count > 0)
        MMMixerWrite(mixer_, 1, samples, count, 1, rate);
}

// ---- the takeover -----------------------------------------------------------------

QCoro::Task<std::optional<AudioInputDevice>> MeetingMicrophone::fail(QString message)
{
    log(message);
    state = State::failed(message);
    co_return std::nullopt;
}

// Undoes a start that failed after the plan was persisted: streams first, then the keys, then the
// members, with the failed state last so that observers see it when all is cleared.
QCoro::Task<std::optional<AudioInputDevice>> MeetingMicrophone::abandon(QString message)
{
    const auto alive = lifetime_.token();
    log(message);
    statsTimer_.cancel();
    co_await stopProcs();
    if (!alive)
        co_return std::nullopt;
    // Has to come before the resets below, because it reads plan_ and meetingAppID_ to tell
    // whether a restore is still owed.
    settlePersisted();
    plan_.reset();
    physical = std::nullopt;
    meetingAppID_.reset();
    state = State::failed(message);
    co_return std::nullopt;
}

// Picks the device to capture, persists the plan and starts the audio. On success the state is
// still `starting`, and switchDefault() must follow to complete the takeover.
QCoro::Task<std::optional<AudioInputDevice>> MeetingMicrophone::prepare(std::optional<QString> meetingAppID)
{
    const auto alive = lifetime_.token();
    // A second call does not start anything; it answers with the current device, which is empty
    // until startAudio() has set it.
    if (state.get().kind == State::Kind::live || state.get().kind == State::Kind::starting)
        co_return physical.get();
    // A restore still pending from the last meeting would otherwise change the default in the
    // middle of this one.
    if (auto t = std::exchange(pendingRestoreTask_, nullptr))
        t->cancel();
    state = State::starting;
    defaultTakenOver_ = false;
    meetingAppID_ = meetingAppID;

    const auto feed = AudioDevices::deviceID(feedUID);
    if (!feed)
        co_return co_await fail(QStringLiteral("Talvenor Microphone is not installed."));
    const auto current = AudioDevices::defaultInput();
    if (!current)
        co_return co_await fail(QStringLiteral("There is no microphone."));

    DefaultsStore& defaults = DefaultsStore::standard();
    QString defaultUID = current->uid;
    const auto persistedOriginal = defaults.storedString(keyOriginal);
    // When the default is our own device or the last run's interim one, it is not the user's
    // choice. If "A" was replaced by interim "B" and the restore is still owed, the default reads
    // "B" now, yet "A" is what must be remembered as the original.
    if (persistedOriginal
        && (ours().contains(defaultUID) || defaults.storedString(keyInterim) == std::optional<QString>(defaultUID)))
        defaultUID = *persistedOriginal;

    QStringList meetingReads;
    if (meetingAppID_) {
        for (uint32_t id : MeetingDetector::inputDevices(*meetingAppID_)) {
            const auto uid = AudioDevices::string(id, AudioDevices::StringProperty::uid);
            const auto name = AudioDevices::string(id, AudioDevices::StringProperty::name);
            if (uid && name)
                meetingReads << *uid;
        }
    }

    const Plan candidate = Plan::make(defaultUID, meetingReads, ours());
    const auto physicalID = AudioDevices::deviceID(candidate.physical);
    const auto physicalUID = physicalID ? AudioDevices::string(*physicalID, AudioDevices::StringProperty::uid) : std::nullopt;
    const auto physicalName =
        physicalID ? AudioDevices::string(*physicalID, AudioDevices::StringProperty::name) : std::nullopt;
    // The device can vanish between being listed and being looked up by id, so its uid and name
    // are read again and both are required.
    if (!physicalUID || !physicalName)
        co_return co_await fail(QStringLiteral("The meeting's microphone went away."));
    const AudioInputDevice device{*physicalID, *physicalUID, *physicalName};

    plan_ = candidate;
    // Written before any default is changed, so a process that ends anywhere from here on leaves
    // recoverAfterLaunch() enough to go by.
    persist(true);
    log(QStringLiteral("Plan: capture ") + device.name
        + (candidate.physical == candidate.original
               ? QStringLiteral(", the default")
               : QStringLiteral(", which ") + meetingAppID_.value_or(QStringLiteral("the meeting app"))
                     + QStringLiteral(" reads instead of the default ") + candidate.original));

    if (candidate.physical != candidate.original) {
        switchingDefault_ = true;
        const bool made = co_await AudioDevices::setDefaultInput(device.id);
        if (!alive)
            co_return std::nullopt;
        switchingDefault_ = false;
        // A refusal is logged and does not end the start: the capture below opens the device by
        // its uid, whatever the default is.
        log(device.name + QStringLiteral(" made the default first: ") + yesNo(made));
        co_await ClockSleep(1.0);
        if (!alive)
            co_return std::nullopt;
    }

    feedID_ = *feed;
    if (!co_await startAudio(device))
        co_return std::nullopt;
    co_return device;
}

QCoro::Task<bool> MeetingMicrophone::switchDefault()
{
    const auto alive = lifetime_.token();
    // Valid just after a successful prepare(); a state that has moved on meanwhile makes this a
    // no-op.
    if (state.get().kind != State::Kind::starting)
        co_return false;
    const auto microphone = AudioDevices::deviceID(microphoneUID);
    if (!microphone)
        co_return false;
    switchingDefault_ = true;
    bool made = co_await AudioDevices::setDefaultInput(*microphone);
    if (!alive)
        co_return false;
    // One more try before giving up.
    if (!made) {
        made = co_await AudioDevices::setDefaultInput(*microphone);
        if (!alive)
            co_return false;
    }
    switchingDefault_ = false;
    if (!made) {
        co_await abandon(QStringLiteral("The desktop would not make Talvenor Microphone the default input."));
        co_return false;
    }
    log(QStringLiteral("Talvenor Microphone is the default input"));
    // With no app to observe, the virtual microphone counts as followed at once. With one, it
    // starts as not followed and watch() corrects this from what the app really reads.
    state = State::live(!meetingAppID_.has_value());
    // Added after our own switch, and after startAudio() has set `physical`, which the rate
    // listener is registered for.
    addListeners();
    if (auto t = std::exchange(watchTask_, nullptr))
        t->cancel();
    watchTask_ = std::make_shared<Loop>();
    detach(watch(*microphone, watchTask_));
    co_return true;
}

// False without an app id, so a caller that waits for an app to let go does not wait for an
// unknown one.
bool MeetingMicrophone::readsDevice(const std::optional<QString>& appID, uint32_t id) const
{
    if (!appID)
        return false;
    const auto ids = MeetingDetector::inputDevices(*appID);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Polls which inputs the meeting app has open and mirrors that in the state's `followed` flag.
// Ends on cancel, or when the state is no longer live.
QCoro::Task<void> MeetingMicrophone::watch(uint32_t microphoneID, std::shared_ptr<Loop> loop)
{
    if (!meetingAppID_)
        co_return;
    for (int check = 1;; ++check) {
        if (loop->cancelled || !state.get().isLive())
            co_return;
        const auto ids = MeetingDetector::inputDevices(*meetingAppID_);
        const bool reads = std::find(ids.begin(), ids.end(), microphoneID) != ids.end();
        // Assigned and logged on a change alone, so observers are not woken by each poll.
        if (reads != state.get().followed) {
            state = State::live(reads);
            log(*meetingAppID_ + (reads ? QStringLiteral(" reads") : QStringLiteral(" does not read"))
                + QStringLiteral(" Talvenor Microphone (it reads ") + quotedNames(ids) + QLatin1Char(')'));
        }
        // Quick at first, then slow: checks 1 to 11 are each followed by 0.25 s, 2.75 s together,
        // and from check 12 on the wait is 3 s.
        Nap nap{loop.get(), check < 12 ? 0.25 : 3.0};
        co_await nap;
        if (loop->cancelled)
            co_return; // the owner may be gone: touch nothing
    }
}

void MeetingMicrophone::addListeners()
{
    const auto alive = lifetime_.token();
    AudioSystem& system = AudioSystem::shared();
    auto add = [&](AudioSystemEvent event, uint32_t device, void (MeetingMicrophone::*handler)()) {
        // The callback tests the token because an event may be delivered after the owner has
        // ended. An id that was not granted is simply not stored.
        if (const auto id = system.addListener(event, device, [this, alive, handler] {
                if (alive)
                    (this->*handler)();
            }))
            listeners_.push_back(*id);
    };
    add(AudioSystemEvent::defaultInput, 0, &MeetingMicrophone::defaultInputChanged);
    add(AudioSystemEvent::deviceList, 0, &MeetingMicrophone::deviceListChanged);
    if (const auto& p = physical.get())
        add(AudioSystemEvent::nominalRate, p->id, &MeetingMicrophone::nominalRateChanged);
}

void MeetingMicrophone::removeListeners()
{
    // The list is emptied as it is read, so calling this again removes nothing twice.
    for (int id : std::exchange(listeners_, {}))
        AudioSystem::shared().removeListener(id);
}

// Tells three causes of a changed default apart: our own switch, the host's loss, and a choice by
// someone else. Just the last one gives up the default for the rest of the meeting.
void MeetingMicrophone::defaultInputChanged()
{
    if (!state.get().isLive() || switchingDefault_ || defaultTakenOver_)
        return;
    const auto current = AudioDevices::defaultInput();
    if (!current || current->uid == microphoneUID)
        return;
    // The virtual microphone went with its host: the sound server fell back to another
    // input. That is nobody's choice; the host's return puts the virtual microphone back.
    if (hostAway_ || (feedProc_ && !AudioDevices::deviceID(feedUID))) {
        hostWentAway();
        // The first fallback is kept. microphoneBack() compares the default with it, and a later
        // value could already be a person's choice.
        if (!fallbackDefault_)
            fallbackDefault_ = current->uid;
        return;
    }
    // From here restoreDefault() leaves the default alone and settlePersisted() clears the keys.
    // Capture and feed go on running.
    defaultTakenOver_ = true;
    state = State::live(false);
    log(QStringLiteral("The default input was changed to ") + current->name + QStringLiteral(" by someone else"));
}

// Prefers a built-in input and otherwise takes the first one listed that is neither ours nor
// excluded; empty when there is none.
std::optional<AudioInputDevice> MeetingMicrophone::fallbackInput(const QStringList& excluding) const
{
    std::optional<AudioInputDevice> first;
    for (const AudioInputDevice& d : AudioDevices::inputDevices()) {
        if (ours().contains(d.uid) || excluding.contains(d.uid))
            continue;
        if (AudioDevices::transport(d.id) == AudioTransport::builtIn)
            return d;
        if (!first)
            first = d;
    }
    return first;
}

void MeetingMicrophone::deviceListChanged()
{
    // The host's loss may show in the device list before the default changes, so it is looked for
    // here too; hostWentAway() ignores the second report.
    if (state.get().isLive() && feedProc_ && !hostAway_ && !AudioDevices::deviceID(feedUID))
        hostWentAway();
    if (!state.get().isLive() || !physical.get())
        return;
    // `physical` still names the old device during a move, so judging it now would start a second
    // move. The change is noted and moveCapture() calls back here when done.
    if (movingCapture_) {
        devicesChangedWhileMoving_ = true;
        return;
    }
    const AudioInputDevice lost = *physical.get();
    const auto list = AudioDevices::inputDevices();
    auto inList = [&](const QString& uid) {
        return std::any_of(list.begin(), list.end(), [&](const AudioInputDevice& d) { return d.uid == uid; });
    };
    // Both tests must hold for the device to count as present.
    if (AudioSystem::shared().isAlive(lost.id) && inList(lost.uid))
        return;
    std::optional<AudioInputDevice> replacement;
    // When an interim device was lost, the user's original is the first choice: with original "A"
    // and captured "B" gone, "A" is taken if it is listed.
    if (plan_ && plan_->original != lost.uid && inList(plan_->original))
        replacement = AudioDevices::device(plan_->original);
    if (!replacement)
        replacement = fallbackInput({lost.uid});
    // Nothing is torn down: `physical` stays, so the next change of the list tries again.
    if (!replacement) {
        log(lost.name + QStringLiteral(" went away and there is no other microphone"));
        return;
    }
    log(lost.name + QStringLiteral(" went away; capturing ") + replacement->name);
    detach(moveCapture(*replacement));
}

void MeetingMicrophone::nominalRateChanged()
{
    if (!mixer_ || !physical.get())
        return;
    const auto rate = AudioSystem::shared().nominalSampleRate(physical.get()->id);
    if (!rate || *rate <= 0)
        return;
    // The stream is not reopened; the mixer is told the new rate so that it reads the incoming
    // frames correctly.
    MMMixerSetMicrophoneRate(mixer_, *rate);
    log(physical.get()->name + QStringLiteral(" now runs at ") + QString::number(std::llround(*rate))
        + QStringLiteral(" Hz"));
}

// Call before shutdown(), which drops plan_; without a plan just the watchers and listeners are
// ended.
QCoro::Task<void> MeetingMicrophone::restoreDefault()
{
    const auto alive = lifetime_.token();
    if (auto t = std::exchange(watchTask_, nullptr))
        t->cancel();
    stopAwaitingHost();
    removeListeners();
    if (!plan_)
        co_return;
    if (defaultTakenOver_) {
        log(QStringLiteral("The default input was changed by someone else; leaving it"));
        co_return;
    }
    std::optional<uint32_t> target;
    // The captured device comes first, even when it is not the original. With original "A" and
    // captured "B" the default goes to "B", which the app was reading, and pendingRestore() moves
    // it to "A" once the app lets go.
    if (const auto id = AudioDevices::deviceID(plan_->physical); id && AudioSystem::shared().isAlive(*id))
        target = id;
    else if (const auto original = AudioDevices::deviceID(plan_->original))
        target = original;
    else if (const auto fallback = fallbackInput({}))
        target = fallback->id;
    if (!target)
        co_return;
    switchingDefault_ = true;
    const bool made = co_await AudioDevices::setDefaultInput(*target);
    if (!alive)
        co_return;
    switchingDefault_ = false;
    const auto uid = AudioDevices::string(*target, AudioDevices::StringProperty::uid);
    const auto name = AudioDevices::string(*target, AudioDevices::StringProperty::name);
    log(QStringLiteral("Default input back to ") + (uid && name ? *name : QStringLiteral("?")) + QStringLiteral(": ")
        + yesNo(made));
}

// Ends the audio and settles what is persisted. It does not move the default input itself.
QCoro::Task<void> MeetingMicrophone::shutdown()
{
    const auto alive = lifetime_.token();
    if (auto t = std::exchange(watchTask_, nullptr))
        t->cancel();
    stopAwaitingHost();
    removeListeners();
    statsTimer_.cancel();
    if (state.get().isLive()) {
        // The feed is still rendered during this wait, which gives apps that follow the default
        // 0.8 s to leave the virtual microphone before its stream ends.
        co_await ClockSleep(0.8);
        if (!alive)
            co_return;
    }
    co_await stopProcs();
    if (!alive)
        co_return;
    // Before the resets, for the reason given in abandon(): both plan_ and meetingAppID_ are read.
    if (plan_)
        settlePersisted();
    plan_.reset();
    physical = std::nullopt;
    meetingAppID_.reset();
    state = State::off;
}

// ---- the host going away and coming back ------------------------------------------------

void MeetingMicrophone::hostWentAway()
{
    // Both the default-input and the device-list handler can report the same loss; the first
    // report starts the one waiting loop.
    if (hostAway_)
        return;
    hostAway_ = true;
    log(QStringLiteral("Talvenor Microphone went away with its host; waiting for it to come back"));
    if (auto t = std::exchange(hostTask_, nullptr))
        t->cancel();
    hostTask_ = std::make_shared<Loop>();
    detach(awaitHost(hostTask_));
}

void MeetingMicrophone::stopAwaitingHost()
{
    // Cancelling resumes the loop at once, and it returns before the flags below are cleared.
    if (auto t = std::exchange(hostTask_, nullptr))
        t->cancel();
    hostAway_ = false;
    fallbackDefault_.reset();
}

QCoro::Task<void> MeetingMicrophone::awaitHost(std::shared_ptr<Loop> loop)
{
    const auto alive = lifetime_.token();
    // The feed's stream went with the host's node (a pinned stream is never moved): it is
    // made anew once the host is back.
    if (DeviceIO* dead = feedProc_.release()) {
        auto step = onIOQueue([dead] {
            // feedProc_ was released above, so this step is the stream's one owner and neither the
            // destructor nor stopProcs() can free it again.
            dead->stop();
            delete dead;
        });
        co_await step;
        if (!alive || loop->cancelled)
            co_return;
    }
    for (;;) {
        Nap nap{loop.get(), 0.25};
        co_await nap;
        // Checked after each wait, since the meeting may have ended; without a mixer there is
        // nothing to feed.
        if (loop->cancelled || !alive || !state.get().isLive() || !mixer_)
            co_return;
        if (!AudioDevices::deviceID(feedUID))
            continue;
        DeviceIO* feed = nullptr;
        // A copy to compare with later: stopProcs() clears mixer_, so a difference after the wait
        // means the audio was stopped meanwhile.
        MMMixer* mixer = mixer_;
        auto feedStep = onIOQueue([&feed, mixer] {
            feed = createAndStart(feedUID, DeviceIOHost::Direction::playback, kMMOutputRate, feedCycle, mixer);
        });
        co_await feedStep;
        // The new feed has no owner in this case and is deleted here. A null feed is fine, as
        // delete ignores it.
        if (!alive || loop->cancelled || mixer_ != mixer) {
            if (alive)
                ioQueue_.async([feed] { delete feed; });
            else
                delete feed;
            co_return;
        }
        if (!feed)
            continue; // the host is still starting
        feedProc_.reset(feed);
        std::optional<uint32_t> microphone;
        // The microphone device follows the feed with some delay, so it is looked for at 50 ms
        // steps, up to microphoneChecks times.
        for (int check = 0; check < microphoneChecks && !microphone; ++check) {
            microphone = AudioDevices::deviceID(microphoneUID);
            if (microphone)
                break;
            Nap wait{loop.get(), 0.05};
            co_await wait;
            if (loop->cancelled || !alive)
                co_return;
        }
        if (!microphone) {
            log(QStringLiteral("Talvenor Microphone did not appear."));
            continue;
        }
        // Cleared before microphoneBack() waits, so that another loss of the host during that wait
        // can start a new loop. This coroutine's own reference keeps its Loop alive.
        hostAway_ = false;
        hostTask_.reset();
        co_await microphoneBack(*microphone);
        co_return;
    }
}

QCoro::Task<void> MeetingMicrophone::microphoneBack(uint32_t microphone)
{
    const auto alive = lifetime_.token();
    // Taken and cleared together, so the next loss records a fallback of its own.
    const std::optional<QString> fellBackTo = std::exchange(fallbackDefault_, std::nullopt);
    const auto current = AudioDevices::defaultInput();
    bool isDefault = current && current->uid == microphoneUID;
    if (!isDefault && !defaultTakenOver_) {
        // Suppose the sound server fell back to "A". If the default is still "A", it is set to the
        // virtual microphone again; if it is "C", someone picked it and it stays. With no fallback
        // recorded the virtual microphone is put back.
        if (current && fellBackTo && current->uid != *fellBackTo) {
            // Someone chose another input while the host was away.
            defaultTakenOver_ = true;
            state = State::live(false);
            log(QStringLiteral("The default input was changed to ") + current->name
                + QStringLiteral(" by someone else"));
        } else {
            // The listeners are registered at this point. The flag keeps defaultInputChanged()
            // from taking our own switch for someone else's choice.
            switchingDefault_ = true;
            isDefault = co_await AudioDevices::setDefaultInput(microphone);
            if (!alive)
                co_return;
            switchingDefault_ = false;
        }
    }
    log(QStringLiteral("Talvenor Microphone is back") + (defaultTakenOver_ ? QString() : QStringLiteral("; the default input: ") + yesNo(isDefault)));
    // The watch follows the microphone's new device id.
    if (auto t = std::exchange(watchTask_, nullptr))
        t->cancel();
    if (!defaultTakenOver_ && !meetingAppID_)
        state = State::live(true);
    watchTask_ = std::make_shared<Loop>();
    detach(watch(microphone, watchTask_));
}

// ---- what is persisted --------------------------------------------------------------

void MeetingMicrophone::persist(bool active)
{
    if (!plan_)
        return;
    DefaultsStore& d = DefaultsStore::standard();
    d.setString(keyOriginal, plan_->original);
    // Stored just when it differs from the original, and removed otherwise, so that an interim
    // device from an earlier meeting is not mistaken for this one's.
    if (plan_->physical != plan_->original)
        d.setString(keyInterim, plan_->physical);
    else
        d.remove(keyInterim);
    if (meetingAppID_)
        d.setString(keyApp, *meetingAppID_);
    else
        d.remove(keyApp);
    d.setBool(keyActive, active);
}

void MeetingMicrophone::clearPersisted()
{
    DefaultsStore& d = DefaultsStore::standard();
    for (const QString& key : {keyOriginal, keyInterim, keyApp, keyActive})
        d.remove(key);
}

void MeetingMicrophone::settlePersisted()
{
    // A restore is owed when we moved the default to an interim device for an app and nobody has
    // changed it since. The keys then stay, marked inactive, until pendingRestore() is done; in
    // the other cases they are dropped.
    if (plan_ && plan_->physical != plan_->original && !defaultTakenOver_ && meetingAppID_) {
        persist(false);
        watchPendingRestore(plan_->original, plan_->physical, meetingAppID_);
    } else {
        clearPersisted();
    }
}

void MeetingMicrophone::watchPendingRestore(QString original, QString interim, std::optional<QString> appID)
{
    // At most one restore is pending; a new one replaces the old.
    if (auto t = std::exchange(pendingRestoreTask_, nullptr))
        t->cancel();
    pendingRestoreTask_ = std::make_shared<Loop>();
    detach(pendingRestore(std::move(original), std::move(interim), std::move(appID), pendingRestoreTask_));
}

QCoro::Task<void> MeetingMicrophone::pendingRestore(QString original, QString interim, std::optional<QString> appID,
                                                    std::shared_ptr<Loop> loop)
{
    const auto alive = lifetime_.token();
    // Gives up after 14400 s, four hours. The default is then left as it is and the keys are
    // dropped.
    const double deadline = Clock::shared().uptime() + 14400;
    for (;;) {
        if (loop->cancelled || Clock::shared().uptime() >= deadline) {
            if (alive)
                clearPersisted();
            co_return;
        }
        Nap nap{loop.get(), 5.0};
        co_await nap;
        // Also covers the owner's end, because the destructor cancels this loop; members may be
        // used below for that reason.
        if (loop->cancelled)
            co_return;
        // The app still records from the interim device, so the default is not touched yet.
        if (const auto id = AudioDevices::deviceID(interim); id && readsDevice(appID, *id))
            continue;
        const auto current = AudioDevices::defaultInput();
        const auto originalID = AudioDevices::deviceID(original);
        // The default moves just when it is still the interim device. If it was changed meanwhile,
        // or the original is not connected, it stays and the keys are cleared.
        if (current && current->uid == interim && originalID) {
            const bool made = co_await AudioDevices::setDefaultInput(*originalID);
            if (!alive || loop->cancelled)
                co_return;
            log(appID.value_or(QString()) + QStringLiteral(" let go of its microphone; default input back to ")
                + original + QStringLiteral(": ") + yesNo(made));
        }
        clearPersisted();
        // Compared first, so that a newer wait stored in the member is not dropped by this one.
        if (pendingRestoreTask_ == loop)
            pendingRestoreTask_.reset();
        co_return;
    }
}

// Finishes what the last run left undone. It gathers the present devices, the default and the
// app's reads, lets decideRecovery() judge them and carries out the answer.
void MeetingMicrophone::recoverAfterLaunch()
{
    DefaultsStore& d = DefaultsStore::standard();
    Persisted keys{d.storedString(keyOriginal), d.storedString(keyInterim), d.storedString(keyApp),
                   d.storedBool(keyActive).value_or(false)};
    // persist() writes this key with each plan, so its absence means nothing is left over.
    if (!keys.original)
        return;
    QStringList alive;
    for (const AudioInputDevice& device : AudioDevices::inputDevices())
        alive << device.uid;
    bool appReadsInterim = false;
    if (keys.interim && keys.app)
        if (const auto id = AudioDevices::deviceID(*keys.interim))
            appReadsInterim = readsDevice(keys.app, *id);
    std::optional<QString> current;
    if (const auto c = AudioDevices::defaultInput())
        current = c->uid;
    QString label;
    const Recovery recovery = decideRecovery(keys, alive, appReadsInterim, current, &label);
    log(QStringLiteral("Left over from the last run (") + label + QStringLiteral("): ") + recovery.description());
    switch (recovery.kind) {
    case Recovery::Kind::setDefault:
        // Everything comes in as parameters, not captures: the closure is a temporary that is gone
        // when the coroutine resumes, while parameters are copied into the coroutine's frame.
        detach([](MeetingMicrophone* self, Lifetime::Token token, QString uid) -> QCoro::Task<void> {
            if (const auto id = AudioDevices::deviceID(uid)) {
                co_await AudioDevices::setDefaultInput(*id);
                // The keys stay in this case, and the next launch looks at them again.
                if (!token)
                    co_return;
            }
            self->clearPersisted();
        }(this, lifetime_.token(), recovery.uid));
        break;
    case Recovery::Kind::watch:
        // The interim key is present here, because decideRecovery() answers `watch` after testing
        // for it.
        watchPendingRestore(*keys.original, *keys.interim, keys.app);
        break;
    case Recovery::Kind::nothing:
        clearPersisted();
        break;
    }
}

// ---- the audio path -------------------------------------------------------------------

QCoro::Task<bool> MeetingMicrophone::startAudio(const AudioInputDevice& device)
{
    const auto alive = lifetime_.token();
    mixer_ = MMMixerCreate();
    MMMixerSetMicrophoneMuted(mixer_, microphoneMuted_);
    // Set before the start, so abandon() has it to clear on failure and the log and listeners know
    // the device afterwards.
    physical = device;

    const bool capturing = co_await startMicrophoneProc(device);
    if (!alive)
        co_return false;
    if (!capturing) {
        co_await abandon(device.name + QStringLiteral(" would not start."));
        co_return false;
    }

    DeviceIO* feed = nullptr;
    MMMixer* mixer = mixer_;
    // `feed` is written by the worker through a reference into this suspended frame, and read here
    // once the wait is over.
    auto feedStep = onIOQueue([&feed, mixer] {
        feed = createAndStart(feedUID, DeviceIOHost::Direction::playback, kMMOutputRate, feedCycle, mixer);
    });
    co_await feedStep;
    if (!alive) {
        delete feed; // the owner is gone; its destructor already stopped the rest
        co_return false;
    }
    if (!feed) {
        co_await abandon(QStringLiteral("Talvenor Microphone's feed would not start."));
        co_return false;
    }
    feedProc_.reset(feed);

    // The host publishes the virtual microphone only while the feed is fed.
    bool appeared = false;
    for (int check = 0; check < microphoneChecks && !appeared; ++check) {
        appeared = AudioDevices::deviceID(microphoneUID).has_value();
        if (appeared)
            break;
        co_await ClockSleep(0.05);
        if (!alive)
            co_return false;
    }
    if (!appeared) {
        co_await abandon(QStringLiteral("Talvenor Microphone did not appear."));
        co_return false;
    }

    // Made last, when the mixer has both streams. stopProcs() takes it down first, in reverse.
    tapReader_ = std::make_unique<MicrophoneTapReader>(mixer_, &tapSubject);
    MicrophoneTapReader* reader = tapReader_.get();
    reader->queue().sync([reader] { reader->start(); });
    startStatsLog();
    co_return true;
}

// Takes the device by value, as it is still needed after the wait for the worker.
QCoro::Task<bool> MeetingMicrophone::startMicrophoneProc(AudioInputDevice device)
{
    const auto alive = lifetime_.token();
    if (!mixer_)
        co_return false;
    const auto rate = AudioSystem::shared().nominalSampleRate(device.id);
    // An unknown rate does not stop the capture: the stream is opened at the mixer's output rate,
    // the mixer keeps its own setting, and the log shows 0 Hz.
    const bool rateKnown = rate && *rate > 0;
    if (rateKnown)
        MMMixerSetMicrophoneRate(mixer_, *rate);
    DeviceIO* proc = nullptr;
    MMMixer* mixer = mixer_;
    const double openRate = rateKnown ? *rate : kMMOutputRate;
    auto step = onIOQueue([&proc, mixer, uid = device.uid, openRate] {
        proc = createAndStart(uid, DeviceIOHost::Direction::capture, openRate, microphoneCycle, mixer);
    });
    co_await step;
    if (!alive) {
        delete proc;
        co_return false;
    }
    if (!proc)
        co_return false;
    // Stored just after the token was checked; until then the stream belongs to this coroutine
    // alone.
    microphoneProc_.reset(proc);
    microphoneProcDevice_ = device.id;
    log(QStringLiteral("Capturing ") + device.name + QStringLiteral(" at ")
        + QString::number(rateKnown ? std::llround(*rate) : 0) + QStringLiteral(" Hz"));
    co_return true;
}

QCoro::Task<void> MeetingMicrophone::stopMicrophoneProc()
{
    // Released before the wait, so a second call meanwhile finds nothing and the stream is stopped
    // once.
    DeviceIO* proc = microphoneProc_.release();
    if (!proc)
        co_return;
    auto step = onIOQueue([proc] {
        proc->stop();
        delete proc;
    });
    co_await step;
}

// Takes the audio down so that nothing uses the mixer when it is freed: the tap reader, the
// capture, the feed and then the mixer itself.
QCoro::Task<void> MeetingMicrophone::stopProcs()
{
    const auto alive = lifetime_.token();
    // Cleared first, so writeCallers(), the mute and the statistics find no mixer during the waits
    // below. This coroutine owns it now and destroys it even if the owner ends meanwhile.
    MMMixer* local = std::exchange(mixer_, nullptr);
    if (tapReader_) {
        MicrophoneTapReader* reader = tapReader_.get();
        reader->queue().sync([reader] { reader->stop(); });
        tapReader_.reset();
    }
    co_await stopMicrophoneProc();
    // When the owner went meanwhile, its destructor has stopped the feed already.
    if (alive && feedProc_) {
        DeviceIO* feed = feedProc_.release();
        auto step = onIOQueue([feed] {
            feed->stop();
            delete feed;
        });
        co_await step;
    }
    if (local)
        MMMixerDestroy(local);
}

// Swaps the captured device while the mixer and the feed go on. Started detached, so it holds its
// own copy of the replacement.
QCoro::Task<void> MeetingMicrophone::moveCapture(AudioInputDevice replacement)
{
    const auto alive = lifetime_.token();
    movingCapture_ = true;
    co_await stopMicrophoneProc();
    if (!alive)
        co_return;
    const bool started = co_await startMicrophoneProc(replacement);
    if (!alive)
        co_return;
    movingCapture_ = false;
    // After a failed start `physical` keeps naming the lost device, so that a later change of the
    // list leads to another try.
    if (started)
        physical = replacement;
    // Changes that arrived during the move were put off. They are judged now against the new
    // device, which may itself have gone.
    if (std::exchange(devicesChangedWhileMoving_, false))
        deviceListChanged();
}

void MeetingMicrophone::startStatsLog()
{
    statsTimer_.cancel();
    const auto alive = lifetime_.token();
    statsTimer_ = Clock::shared().every(10.0, nullptr, [this, alive] {
        if (alive && mixer_)
            logStats();
    });
}

void MeetingMicrophone::logStats()
{
    MMMixerStats s{};
    MMMixerGetStats(mixer_, &s);
    log(QString::asprintf("mic %llu frames, %.0f ms buffered, speed %.5f, peak %.2f, %u dry, %u skips; callers %llu "
                          "frames, %.0f ms, speed %.5f, peak %.2f, %u dry, %u skips; %llu rendered",
                          static_cast<unsigned long long>(s.micWritten), s.micFillSeconds * 1000, s.micRatio,
                          double(s.micPeak), s.micUnderruns, s.micResyncs,
                          static_cast<unsigned long long>(s.callersWritten), s.callersFillSeconds * 1000,
                          s.callersRatio, double(s.callersPeak), s.callersUnderruns, s.callersResyncs,
                          static_cast<unsigned long long>(s.rendered)));
}

// ---- the tap reader ---------------------------------------------------------------------

MicrophoneTapReader::MicrophoneTapReader(MMMixer* mixer, Subject<TimedSamples>* subject)
    : mixer_(mixer), subject_(subject), scratch_(tapCapacity, 0.0f)
{
    // Room for the most one reading can produce, reserved once.
    output_.resize(tapCapacity + 64);
}

// Ending the token stops new readings, and the sync waits for one in progress, so the mixer and
// the buffers are not in use once this returns.
MicrophoneTapReader::~MicrophoneTapReader()
{
    lifetime_.end();
    queue_.sync([this] { stop(); });
}

// Has to run on queue_, where its callers put it: the timer belongs to that queue's context and
// calls drain() there every 40 ms.
void MicrophoneTapReader::start()
{
    const auto alive = lifetime_.token();
    timer_ = Clock::shared().every(0.04, queue_.context(), [this, alive] {
        if (alive)
            drain();
    });
}

void MicrophoneTapReader::stop()
{
    timer_.cancel();
}

void MicrophoneTapReader::drain()
{
    uint64_t hostTime = 0;
    double rate = 0;
    const uint32_t n = MMMixerReadMicrophoneTap(mixer_, scratch_.data(), tapCapacity, &hostTime, &rate);
    if (n == 0 || rate <= 0)
        return;
    // A new input rate needs a new converter. Both counters restart with it, because they measure
    // what this one converter has taken in and given out.
    if (!converter_ || converter_->inputRate() != rate) {
        // Readings of 40 ms stamped by the frames in and out: the cheaper blockwise engine
        // fits, and it runs as long as the meeting.
        converter_ = std::make_unique<SampleRateConverter>(rate, 1, tapRate, int(tapCapacity),
                                                           SampleRateConverter::Pace::blockwise);
        convertedInputFrames_ = 0;
        convertedOutputFrames_ = 0;
        if (!converter_->isValid()) {
            // Dropped, so that the next reading tries to build it again.
            converter_.reset();
            return;
        }
    }
    const double ratio = tapRate / rate;
    // Room for the expected output plus a margin, or for what the converter asks if that is more.
    // From 48 kHz, 1920 frames give 640, and 656 with the margin.
    const int capacity = std::max(int(std::floor(ratio * n)) + 16, converter_->outputCapacity(int(n)));
    if (output_.size() < size_t(capacity))
        output_.resize(size_t(capacity)); // only for rates below 16 kHz' worth of headroom
    const char* error = nullptr;
    const int produced = converter_->convert(scratch_.data(), int(n), output_.data(), capacity, &error);
    if (produced < 0)
        return;
    // Stays -1 when the tap has no host time, which marks the samples as having no known time.
    double time = -1;
    if (hostTime != 0) {
        // Input frames still held in the converter from earlier readings; they come out ahead of
        // this reading's. At 48 kHz, with 4800 in and 1590 out, 1590 stands for 4770 input frames.
        // The 30 left over move the time back by 30 / 48000 s, or 0.625 ms.
        const double backlog = double(convertedInputFrames_) - double(convertedOutputFrames_) / ratio;
        time = double(hostTime) / 1e9 - backlog / rate;
    }
    // A reading whose frames all stay inside the converter still counts: they come out with
    // a later block, whose time must allow for them.
    convertedInputFrames_ += n;
    convertedOutputFrames_ += produced;
    if (produced == 0)
        return;
    // Sent from queue_, with a copy of just the frames produced, as output_ is overwritten by the
    // next reading.
    subject_->send(TimedSamples{std::vector<float>(output_.begin(), output_.begin() + produced), time});
}

} // namespace talvenor
