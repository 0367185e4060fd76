/*
 * Simulates a sound server under one mutex, lock_, which guards the device records, the defaults,
 * the listeners and the state of each capture. Captures register themselves on construction, so
 * feed(), removeDevice() and changeConfiguration() can reach them. Changes to devices or defaults
 * queue calls to matching listeners on the application's thread, whereas taps and configuration
 * handlers run directly on the caller's thread with the lock held. Methods ending in Locked expect
 * the caller to hold lock_, and a device pointer is good only until it is released.
 */
#include "platform/sim/SimAudioSystem.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace talvenor {

class SimAudioSystem::Capture final : public AudioCapture {
public:
    // The system keeps a bare pointer to this capture until the destructor erases it, so the
    // system must outlive its captures.
    explicit Capture(SimAudioSystem& system) : system_(system)
    {
        std::lock_guard lock(system_.lock_);
        system_.captures_.push_back(this);
        ++system_.created_;
    }
    ~Capture() override
    {
        std::lock_guard lock(system_.lock_);
        std::erase(system_.captures_, this);
    }

    // A failed selection leaves the earlier one in place. The id is stored, not the record's
    // address, because devices_ may move its elements when it grows or shrinks.
    bool selectDevice(uint32_t id) override
    {
        std::lock_guard lock(system_.lock_);
        const Device* d = system_.findLocked(id);
        if (system_.selectFails_ || !d || d->inputChannels <= 0)
            return false;
        selected_ = id;
        return true;
    }

    AudioFormat inputFormat() override
    {
        std::lock_guard lock(system_.lock_);
        const Device* d = currentLocked();
        if (!d)
            return {};
        return AudioFormat{d->sampleRate, d->inputChannels};
    }

    void setConfigurationChangeHandler(std::function<void()> handler) override
    {
        std::lock_guard lock(system_.lock_);
        changed_ = std::move(handler);
    }

    void installTap(Tap tap) override
    {
        std::lock_guard lock(system_.lock_);
        tap_ = std::move(tap);
    }

    void removeTap() override
    {
        std::lock_guard lock(system_.lock_);
        tap_ = nullptr;
    }

    QString start() override
    {
        std::unique_lock lock(system_.lock_);
        if (system_.holding_) {
            ++system_.held_;
            // Waiting gives up lock_, so the test can still change devices, read heldStarts() and
            // call releaseStarts(). The error and the device are looked at only after the wait, so
            // what was set meanwhile decides the outcome.
            system_.startGate_.wait(lock, [this] { return !system_.holding_; });
            --system_.held_;
        }
        if (!system_.startError_.isEmpty())
            return system_.startError_;
        const Device* d = currentLocked();
        if (!d || d->inputChannels <= 0)
            return QStringLiteral("No input device");
        // The id is fixed here: a later change of the default input or the selection does not move
        // a running capture, and removeDevice() compares against this id.
        recording_ = d->id;
        system_.lastStarted_ = d->id;
        running_ = true;
        return {};
    }

    // Tap, handler and selection stay in place, so start() can run the capture again.
    void stop() override
    {
        std::lock_guard lock(system_.lock_);
        running_ = false;
    }

    bool isRunning() const override
    {
        std::lock_guard lock(system_.lock_);
        return running_;
    }

    // An explicit selection wins even when its device is gone: the result is then null, with no
    // fallback to the default input.
    const Device* currentLocked() const
    {
        if (selected_)
            return system_.findLocked(*selected_);
        return system_.defaultInput_ ? system_.findLocked(*system_.defaultInput_) : nullptr;
    }

    SimAudioSystem& system_;
    std::optional<uint32_t> selected_;
    uint32_t recording_ = 0;
    bool running_ = false;
    Tap tap_;
    std::function<void()> changed_;
};

SimAudioSystem::SimAudioSystem() = default;
SimAudioSystem::~SimAudioSystem() = default;

const SimAudioSystem::Device* SimAudioSystem::findLocked(uint32_t id) const
{
    for (const Device& d : devices_)
        if (d.id == id)
            return &d;
    return nullptr;
}

void SimAudioSystem::addDevice(const Device& device)
{
    std::lock_guard lock(lock_);
    devices_.push_back(device);
    postLocked(AudioSystemEvent::deviceList, 0);
}

void SimAudioSystem::removeDevice(uint32_t id)
{
    std::lock_guard lock(lock_);
    std::erase_if(devices_, [id](const Device& d) { return d.id == id; });
    postLocked(AudioSystemEvent::deviceList, 0);
    if (defaultInput_ == id) {
        defaultInput_.reset();
        postLocked(AudioSystemEvent::defaultInput, 0);
    }
    for (Capture* c : captures_) {
        if (c->running_ && c->recording_ == id) {
            c->running_ = false;
            // The handler runs with lock_ held, and the mutex is not recursive, so it must not
            // call back into this system or its captures on this thread.
            if (c->changed_)
                c->changed_();
        }
    }
}

// The id is not checked against the devices: an unlisted one makes defaultInput() return nothing.
// Listeners are notified even if the value is unchanged.
void SimAudioSystem::setDefaultInput(std::optional<uint32_t> id)
{
    std::lock_guard lock(lock_);
    defaultInput_ = id;
    postLocked(AudioSystemEvent::defaultInput, 0);
}

void SimAudioSystem::setDefaultOutput(std::optional<uint32_t> id)
{
    std::lock_guard lock(lock_);
    defaultOutput_ = id;
    postLocked(AudioSystemEvent::defaultOutput, 0);
}

void SimAudioSystem::setDefaultInputWriteFails(bool fails)
{
    std::lock_guard lock(lock_);
    writeFails_ = fails;
}

void SimAudioSystem::setDefaultInputReportDelay(int reads)
{
    std::lock_guard lock(lock_);
    reportDelay_ = reads;
}

int SimAudioSystem::defaultInputReads() const
{
    std::lock_guard lock(lock_);
    return defaultReads_;
}

void SimAudioSystem::setSelectFails(bool fails)
{
    std::lock_guard lock(lock_);
    selectFails_ = fails;
}

void SimAudioSystem::setStartError(const QString& error)
{
    std::lock_guard lock(lock_);
    startError_ = error;
}

void SimAudioSystem::holdStarts()
{
    std::lock_guard lock(lock_);
    holding_ = true;
}

void SimAudioSystem::releaseStarts()
{
    {
        std::lock_guard lock(lock_);
        holding_ = false;
    }
    // Notifying after the inner scope ends lets woken starts take lock_ without first blocking on
    // this thread; notify_all, because several may be waiting.
    startGate_.notify_all();
}

int SimAudioSystem::heldStarts() const
{
    std::lock_guard lock(lock_);
    return held_;
}

int SimAudioSystem::feed(const std::vector<float>& interleaved, int channels, double sampleRate,
                         std::optional<double> hostTime, std::optional<int64_t> sampleTime)
{
    std::lock_guard lock(lock_);
    const AudioBuffer buffer = simulatedBuffer(interleaved, channels, sampleRate, hostTime, sampleTime);
    int delivered = 0;
    // Taps run one after another before this returns, and removeTap() needs lock_, so once it has
    // returned no tap call is under way. With three captures, one stopped and one lacking a tap,
    // the result is 1.
    for (Capture* c : captures_) {
        if (c->running_ && c->tap_) {
            c->tap_(buffer);
            ++delivered;
        }
    }
    return delivered;
}

void SimAudioSystem::changeConfiguration(bool stops)
{
    std::lock_guard lock(lock_);
    for (Capture* c : captures_) {
        if (!c->running_)
            continue;
        if (stops)
            c->running_ = false;
        if (c->changed_)
            c->changed_();
    }
}

int SimAudioSystem::capturesCreated() const
{
    std::lock_guard lock(lock_);
    return created_;
}

int SimAudioSystem::runningCaptures() const
{
    std::lock_guard lock(lock_);
    return int(std::count_if(captures_.begin(), captures_.end(), [](Capture* c) { return c->running_; }));
}

std::optional<uint32_t> SimAudioSystem::lastStartedDevice() const
{
    std::lock_guard lock(lock_);
    return lastStarted_;
}

std::vector<AudioSystemDevice> SimAudioSystem::inputDevices()
{
    std::lock_guard lock(lock_);
    std::vector<AudioSystemDevice> list;
    for (const Device& d : devices_)
        list.push_back(AudioSystemDevice{d.id, d.uid, d.name, d.inputChannels});
    return list;
}

std::optional<uint32_t> SimAudioSystem::deviceID(const QString& uid)
{
    std::lock_guard lock(lock_);
    for (const Device& d : devices_)
        if (d.uid == uid)
            return d.id;
    return std::nullopt;
}

std::optional<AudioSystemDevice> SimAudioSystem::defaultInput()
{
    std::lock_guard lock(lock_);
    ++defaultReads_;
    // The count drops before the answer is formed, so the read that brings it to zero already
    // gives the new device: with a delay of 2, the first read returns the old default and the
    // second the new one. A count of -1 fails the test for > 0 and never gets there.
    if (pendingDefault_ && pendingReads_ > 0 && --pendingReads_ == 0) {
        defaultInput_ = pendingDefault_;
        pendingDefault_.reset();
        postLocked(AudioSystemEvent::defaultInput, 0);
    }
    if (!defaultInput_)
        return std::nullopt;
    const Device* d = findLocked(*defaultInput_);
    // A device lacking a uid or name is reported as no default, yet a capture can still start from
    // it, since start() looks only at the input channels.
    if (!d || d->uid.isEmpty() || d->name.isEmpty())
        return std::nullopt;
    return AudioSystemDevice{d->id, d->uid, d->name, d->inputChannels};
}

std::optional<QString> SimAudioSystem::deviceUID(uint32_t id)
{
    std::lock_guard lock(lock_);
    const Device* d = findLocked(id);
    if (!d || d->uid.isEmpty())
        return std::nullopt;
    return d->uid;
}

std::optional<QString> SimAudioSystem::deviceName(uint32_t id)
{
    std::lock_guard lock(lock_);
    const Device* d = findLocked(id);
    if (!d || d->name.isEmpty())
        return std::nullopt;
    return d->name;
}

AudioTransport SimAudioSystem::transport(uint32_t id)
{
    std::lock_guard lock(lock_);
    const Device* d = findLocked(id);
    return d ? d->transport : AudioTransport::other;
}

std::optional<AudioOutputInfo> SimAudioSystem::defaultOutput()
{
    std::lock_guard lock(lock_);
    const Device* d = defaultOutput_ ? findLocked(*defaultOutput_) : nullptr;
    if (!d)
        return std::nullopt;
    return AudioOutputInfo{d->id, d->transport, d->headphones, d->name};
}

// True means accepted, not necessarily in effect: with a delay the old default stays until
// defaultInput() has been read often enough. A further delayed write replaces the pending id and
// restarts the count.
bool SimAudioSystem::writeDefaultInput(uint32_t id)
{
    std::lock_guard lock(lock_);
    if (writeFails_ || !findLocked(id))
        return false;
    if (reportDelay_ == 0) {
        defaultInput_ = id;
        postLocked(AudioSystemEvent::defaultInput, 0);
    } else {
        pendingDefault_ = id;
        pendingReads_ = reportDelay_;
    }
    return true;
}

std::unique_ptr<AudioCapture> SimAudioSystem::makeCapture()
{
    return std::make_unique<Capture>(*this);
}

// Only the flag changes: running captures go on, and the device can still be selected.
void SimAudioSystem::setAlive(uint32_t id, bool alive)
{
    std::lock_guard lock(lock_);
    for (Device& d : devices_)
        if (d.id == id)
            d.alive = alive;
    postLocked(AudioSystemEvent::deviceList, 0);
}

void SimAudioSystem::setNominalRate(uint32_t id, double rate)
{
    std::lock_guard lock(lock_);
    for (Device& d : devices_)
        if (d.id == id)
            d.sampleRate = rate;
    // Carries the id, because nominalRate listeners are matched by device as well as by event.
    postLocked(AudioSystemEvent::nominalRate, id);
}

// Handlers are collected under the lock and called after it is released, so they may call back
// into this system. The shared pointers keep each function alive even if its listener is removed
// during the loop.
void SimAudioSystem::notify(AudioSystemEvent event, uint32_t device)
{
    std::vector<std::shared_ptr<std::function<void()>>> handlers;
    {
        std::lock_guard lock(lock_);
        for (const Listener& l : listeners_)
            if (l.event == event && (event != AudioSystemEvent::nominalRate || l.device == device))
                handlers.push_back(l.handler);
    }
    for (const auto& h : handlers)
        (*h)();
}

void SimAudioSystem::postLocked(AudioSystemEvent event, uint32_t device)
{
    // Without an application object there is nothing to queue the calls on, and the event is
    // dropped.
    if (!QCoreApplication::instance())
        return;
    for (const Listener& l : listeners_) {
        if (l.event != event || (event == AudioSystemEvent::nominalRate && l.device != device))
            continue;
        // A removed listener is not called: the handler is looked up again when it runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak = std::weak_ptr<std::function<void()>>(l.handler)] {
                // The strong reference lasts for the call, so a handler may remove its own
                // listener while running.
                const auto handler = weak.lock();
                if (handler)
                    (*handler)();
            },
            Qt::QueuedConnection);
    }
}

int SimAudioSystem::listenerCount() const
{
    std::lock_guard lock(lock_);
    return int(listeners_.size());
}

std::optional<double> SimAudioSystem::nominalSampleRate(uint32_t id)
{
    std::lock_guard lock(lock_);
    const Device* d = findLocked(id);
    if (!d || d->sampleRate <= 0)
        return std::nullopt;
    return d->sampleRate;
}

bool SimAudioSystem::isAlive(uint32_t id)
{
    std::lock_guard lock(lock_);
    const Device* d = findLocked(id);
    return d && d->alive;
}

// Ids count up from 1 and are not reused after removal.
std::optional<int> SimAudioSystem::addListener(AudioSystemEvent event, uint32_t device, std::function<void()> handler)
{
    std::lock_guard lock(lock_);
    const int id = nextListener_++;
    listeners_.push_back(Listener{id, event, device, std::make_shared<std::function<void()>>(std::move(handler))});
    return id;
}

void SimAudioSystem::removeListener(int id)
{
    std::lock_guard lock(lock_);
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

} // namespace talvenor
