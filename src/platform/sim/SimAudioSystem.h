#pragma once

// An in-process sound server for tests: devices are plain records, and captured audio
// is whatever the test feeds in. feed() delivers synchronously on the caller's thread,
// which thereby plays the capture thread.

#include "platform/AudioSystem.h"
#include "platform/sim/SimPlayback.h"

#include <condition_variable>
#include <mutex>

namespace talvenor {

class SimAudioSystem final : public AudioSystem {
public:
    struct Device {
        uint32_t id = 0;
        QString uid;
        QString name; // empty: the name cannot be read
        int inputChannels = 1;
        double sampleRate = 48000;
        AudioTransport transport = AudioTransport::builtIn;
        bool isOutput = false;
        std::optional<bool> headphones{}; // for outputs; absent: the port cannot be read
        bool alive = true;
    };

    SimAudioSystem();
    ~SimAudioSystem() override;

    // Installs itself as the process's sound server for its lifetime.
    class Installed;

    // --- the test's controls ---
    void addDevice(const Device& device);
    // Removes a device; captures recording from it stop and report a configuration change.
    void removeDevice(uint32_t id);
    void setDefaultInput(std::optional<uint32_t> id);
    void setDefaultOutput(std::optional<uint32_t> id);
    // Default-input writes fail, or are accepted and reported only after `reads` reads of
    // the default input (-1: never reported).
    void setDefaultInputWriteFails(bool fails);
    void setDefaultInputReportDelay(int reads);
    int defaultInputReads() const;
    // Device selection on captures fails.
    void setSelectFails(bool fails);
    // Every capture start fails with this text (empty: starts succeed).
    void setStartError(const QString& error);
    // Starts wait in start() until releaseStarts() (a start that hangs in the server).
    void holdStarts();
    void releaseStarts();
    int heldStarts() const;

    // Hands one buffer to every running capture with a tap. Returns how many took it.
    int feed(const std::vector<float>& interleaved, int channels, double sampleRate,
             std::optional<double> hostTime = std::nullopt, std::optional<int64_t> sampleTime = std::nullopt);
    // The audio configuration changed: running captures stop (when `stops`) and are told.
    void changeConfiguration(bool stops = true);

    // A device stops reporting itself alive (it stays listed), or changes its rate.
    void setAlive(uint32_t id, bool alive);
    void setNominalRate(uint32_t id, double rate);
    // Calls the listeners of an event now (the server's notification).
    void notify(AudioSystemEvent event, uint32_t device = 0);
    int listenerCount() const;

    int capturesCreated() const;
    int runningCaptures() const;
    // The device the most recently started capture records from.
    std::optional<uint32_t> lastStartedDevice() const;

    // --- AudioSystem ---
    std::vector<AudioSystemDevice> inputDevices() override;
    std::optional<uint32_t> deviceID(const QString& uid) override;
    std::optional<AudioSystemDevice> defaultInput() override;
    std::optional<QString> deviceUID(uint32_t id) override;
    std::optional<QString> deviceName(uint32_t id) override;
    AudioTransport transport(uint32_t id) override;
    std::optional<AudioOutputInfo> defaultOutput() override;
    bool writeDefaultInput(uint32_t id) override;
    std::unique_ptr<AudioCapture> makeCapture() override;
    std::optional<double> nominalSampleRate(uint32_t id) override;
    bool isAlive(uint32_t id) override;
    std::optional<int> addListener(AudioSystemEvent event, uint32_t device, std::function<void()> handler) override;
    void removeListener(int id) override;
    std::unique_ptr<AudioCapture> makeOutputCapture(double rate) override { return playback_.makeCapture(std::nullopt, rate); }
    std::vector<PlaybackStream> playbackStreams() override { return playback_.streams(); }
    std::vector<RecordingStream> recordingStreams() override
    {
        std::lock_guard guard(lock_);
        return recording_;
    }
    std::unique_ptr<AudioCapture> makePlaybackCapture(uint32_t streamID, double rate) override
    {
        return playback_.makeCapture(streamID, rate);
    }

    // Which applications record from which inputs (the test's control).
    void setRecordingStreams(std::vector<RecordingStream> streams)
    {
        std::lock_guard guard(lock_);
        recording_ = std::move(streams);
        postLocked(AudioSystemEvent::recordingStreams, 0);
    }

    // What the outputs play (the test's controls).
    SimPlayback& playback() { return playback_; }

private:
    SimPlayback playback_;
    class Capture;
    friend class Capture;
    const Device* findLocked(uint32_t id) const;

    mutable std::mutex lock_;
    std::condition_variable startGate_;
    std::vector<Device> devices_;
    std::optional<uint32_t> defaultInput_;
    std::optional<uint32_t> defaultOutput_;
    std::optional<uint32_t> pendingDefault_;
    int pendingReads_ = 0;
    int reportDelay_ = 0;
    int defaultReads_ = 0;
    bool writeFails_ = false;
    bool selectFails_ = false;
    QString startError_;
    bool holding_ = false;
    int held_ = 0;
    int created_ = 0;
    std::optional<uint32_t> lastStarted_;
    std::vector<Capture*> captures_;
    std::vector<RecordingStream> recording_;
    struct Listener {
        int id;
        AudioSystemEvent event;
        uint32_t device;
        std::shared_ptr<std::function<void()>> handler;
    };
    std::vector<Listener> listeners_;
    int nextListener_ = 1;
    // Posts the listeners of an event to the main thread, as the server's notifications come.
    void postLocked(AudioSystemEvent event, uint32_t device);
};

class SimAudioSystem::Installed {
public:
    Installed() { AudioSystem::install(&system); }
    ~Installed() { AudioSystem::install(nullptr); }
    SimAudioSystem system;
};

} // namespace talvenor
