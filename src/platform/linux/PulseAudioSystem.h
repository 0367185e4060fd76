#pragma once

// The sound server through libpulse (PulseAudio, or PipeWire's pulse server): one main
// loop on a thread of its own (PulseLoop) and one context per process, connected on first
// use and again after the server went away. Listeners live on a connection of their own
// that comes back by itself after the server went away or when it first appears.

#include "platform/AudioSystem.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct pa_context;

namespace talvenor {

class PulseLoop;

class PulseAudioSystem final : public AudioSystem {
public:
    // `server`: a server address as libpulse takes it ("unix:/path"); the desktop's own
    // server (as the environment and client.conf name it) when empty.
    explicit PulseAudioSystem(QByteArray server = {});
    ~PulseAudioSystem() override;

    // Without a server, connecting is tried again after a pause that doubles from the
    // first to the longest.
    static constexpr double firstReconnectPause = 2;
    static constexpr double longestReconnectPause = 32;

    std::vector<AudioSystemDevice> inputDevices() override;
    std::optional<uint32_t> deviceID(const QString& uid) override;
    std::optional<AudioSystemDevice> defaultInput() override;
    std::optional<QString> deviceUID(uint32_t id) override;
    std::optional<QString> deviceName(uint32_t id) override;
    AudioTransport transport(uint32_t id) override;
    std::optional<AudioOutputInfo> defaultOutput() override;
    bool writeDefaultInput(uint32_t id) override;
    // Listeners and the device rate (PulseAudioListeners.cpp), on a connection of their own.
    std::optional<double> nominalSampleRate(uint32_t id) override;
    std::optional<int> addListener(AudioSystemEvent event, uint32_t device, std::function<void()> handler) override;
    void removeListener(int id) override;
    std::unique_ptr<AudioCapture> makeCapture() override;
    // What the outputs play (PulseSystemCapture.cpp).
    std::unique_ptr<AudioCapture> makeOutputCapture(double rate) override;
    std::vector<PlaybackStream> playbackStreams() override;
    std::vector<RecordingStream> recordingStreams() override;
    std::unique_ptr<AudioCapture> makePlaybackCapture(uint32_t streamID, double rate) override;

    // How a device is attached, from its driver module and its properties.
    static AudioTransport transportOf(const QString& driver, const QMap<QString, QString>& properties);

    // Main-loop plumbing shared with the captures. lock() connects when needed and
    // returns the ready context, or null (the loop stays locked either way).
    class Locked;
    PulseLoop* mainloop() const { return mainloop_.get(); }

private:
    friend class Locked;
    pa_context* connectLocked();
    bool mayTryConnecting() const;
    static void onSubscription(pa_context* context, int event, uint32_t index, void* self);

    const QByteArray server_;
    std::unique_ptr<PulseLoop> mainloop_;
    pa_context* context_ = nullptr;
    // Without a server, asking on every look would build a new client each time: looks
    // that can wait (the meeting detector's) try again only after a growing pause, and
    // any successful connection ends it, the listeners' too (from their loop's thread).
    // The pause is under the loop's lock.
    std::atomic<double> connectRetryAt_{0};
    double connectPause_ = 0;
    // Who records and who plays, as last read, and the count of the server's stream
    // events each reflects: a look without a newer event needs no question. Under the
    // loop's lock.
    template <typename Stream>
    struct Known {
        uint64_t events = 0; // reported by the server so far
        std::optional<std::vector<Stream>> streams;
        uint64_t readAt = 0; // `events` when `streams` was asked for
        bool current() const { return streams && readAt == events; }
    };
    Known<RecordingStream> recordings_;
    Known<PlaybackStream> playbacks_;
    class Listeners;
    Listeners* listeners(); // main thread; null only when no loop could be made
    std::shared_ptr<Listeners> listeners_; // made on first use
};

// Holds the main-loop lock for a scope.
class PulseAudioSystem::Locked {
public:
    enum class Connect { no, yes, unlessRefusedLately };
    explicit Locked(PulseAudioSystem& system, bool connect = true);
    Locked(PulseAudioSystem& system, Connect connect);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_context* context() const { return context_; }
    // Blocks (lock released meanwhile) until the main loop signals.
    void wait();
    // The same for `seconds` at most; false once they have passed.
    bool wait(double seconds);

private:
    PulseAudioSystem& system_;
    pa_context* context_ = nullptr;
    bool locked_ = false;
};

} // namespace talvenor
