#pragma once

// The sound server as our audio code sees it: input devices, the default input and
// output, and capture streams whose buffers carry host-clock time.
//
// Ids are the server's own object ids for input devices (valid while the device stays
// connected); UIDs are persistent names under which a choice can be stored.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace talvenor {

// How a device is attached.
enum class AudioTransport { builtIn, bluetooth, usb, virtualDevice, other };

// A device that can record, as the server lists it (monitors of outputs are not inputs).
struct AudioSystemDevice {
    uint32_t id = 0;
    QString uid;
    QString name; // empty when the server gives none
    int inputChannels = 0;
};

// The default output as far as the speaker question needs it.
struct AudioOutputInfo {
    uint32_t id = 0;
    AudioTransport transport = AudioTransport::other;
    // Whether the active output port is headphones; absent when the port cannot be read.
    std::optional<bool> headphones;
    // The output's name as the desktop shows it; empty when the server gives none.
    QString name;
};

// The native format of a capture's device; rate 0 or no channels means no usable input.
struct AudioFormat {
    double sampleRate = 0;
    int channels = 0;
};

// One buffer as the capture thread hands it over: interleaved 32-bit float frames.
struct AudioBuffer {
    const float* samples = nullptr;
    int frames = 0;
    int channels = 0;
    double sampleRate = 0;
    // Host-clock (monotonic) seconds of the first frame, when known.
    bool hostTimeValid = false;
    double hostTime = 0;
    // The device's position of the first frame, in frames, when known.
    bool sampleTimeValid = false;
    int64_t sampleTime = 0;
};

// One capture engine: pick a device, read its format, install a tap, start and stop.
// Buffers are delivered on the server's capture thread; the tap must not block there.
// No callback runs once stop() or the destructor has returned.
class AudioCapture {
public:
    using Tap = std::function<void(const AudioBuffer&)>;

    // Captures never hand over more frames than this at once (longer runs are split).
    static constexpr int maxFramesPerBuffer = 8192;

    virtual ~AudioCapture() = default;

    // Records from the given input device instead of the default input. Before start().
    virtual bool selectDevice(uint32_t id) = 0;
    // Asks for buffers of about this many seconds instead of the capture's short default
    // (a recorder's tens of milliseconds cost far fewer wake-ups). Before start().
    virtual void setBufferDuration(double seconds) {}
    // The native format of the device this capture will record from.
    virtual AudioFormat inputFormat() = 0;
    // Called on the posting thread when the device went away, moved or changed format.
    // The handler only forwards; isRunning() tells whether the capture survived.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
    virtual void installTap(Tap tap) = 0;
    virtual void removeTap() = 0;
    // Starts capturing in inputFormat(); returns an error text on failure, empty on success.
    virtual QString start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

// One application's playback stream as the server lists it.
struct PlaybackStream {
    uint32_t id = 0;          // the server's id of the stream
    QString applicationID;    // the application's own id, when it gives one
    QString applicationName;
    QString binary;           // the executable's file name
    int64_t processID = 0;
    bool corked = false;      // paused by its application: nothing plays now
};

// One application's recording stream as the server lists it: who reads which input.
struct RecordingStream {
    uint32_t id = 0;          // the server's id of the stream
    uint32_t sourceID = 0;    // the input device it reads
    QString applicationID;    // the application's own id, when it gives one
    QString applicationName;
    QString binary;           // the executable's file name
    int64_t processID = 0;
    bool corked = false;      // paused by its application: nothing is read now
};

// What a listener hears about; handlers run on the main thread, after the change.
enum class AudioSystemEvent {
    defaultInput, // the default input moved to another device
    defaultOutput, // the default output moved to another device
    deviceList,   // a device came or went
    nominalRate,  // the given device's nominal sample rate changed
    recordingStreams, // a recording stream came, changed (paused, moved) or went
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;

    // The devices that may record, in the server's order (callers check inputChannels).
    // Empty when the server cannot be asked.
    virtual std::vector<AudioSystemDevice> inputDevices() = 0;
    // Any device by UID, input or output.
    virtual std::optional<uint32_t> deviceID(const QString& uid) = 0;
    // The system default input, whatever it is.
    virtual std::optional<AudioSystemDevice> defaultInput() = 0;
    // The UID or the name of a device by id.
    virtual std::optional<QString> deviceUID(uint32_t id) = 0;
    virtual std::optional<QString> deviceName(uint32_t id) = 0;
    virtual AudioTransport transport(uint32_t id) = 0;
    virtual std::optional<AudioOutputInfo> defaultOutput() = 0;
    // Asks the server to make the device the default input; true when the server accepted.
    virtual bool writeDefaultInput(uint32_t id) = 0;

    virtual std::unique_ptr<AudioCapture> makeCapture() = 0;

    // The device's nominal sample rate, when it can be read.
    virtual std::optional<double> nominalSampleRate(uint32_t id) { return std::nullopt; }
    // Whether the device is still present and usable.
    virtual bool isAlive(uint32_t id) { return deviceUID(id).has_value(); }
    // Calls `handler` on the main thread after each such change (`device` matters for
    // nominalRate only). Answers the listener's id, or none when it cannot be added.
    virtual std::optional<int> addListener(AudioSystemEvent event, uint32_t device, std::function<void()> handler)
    {
        return std::nullopt;
    }
    // After this returns the handler is not called again (main thread).
    virtual void removeListener(int id) {}

    // What the default output plays, captured from the server as one channel of float at
    // `rate` Hz with host-clock times. Null when the server offers no such capture. When the
    // server ends the stream, isRunning() turns false and the change handler is called.
    virtual std::unique_ptr<AudioCapture> makeOutputCapture(double rate) { return nullptr; }
    // The playback streams the server has now, in its order.
    virtual std::vector<PlaybackStream> playbackStreams() { return {}; }
    // The recording streams the server has now, in its order.
    virtual std::vector<RecordingStream> recordingStreams() { return {}; }
    // The sound of one playback stream alone, as makeOutputCapture delivers it.
    virtual std::unique_ptr<AudioCapture> makePlaybackCapture(uint32_t streamID, double rate) { return nullptr; }

    // The process's sound server; the real one unless a test installed another.
    static AudioSystem& shared();
    // Installs `system` (not owned); nullptr restores the real one.
    static void install(AudioSystem* system);
};

} // namespace talvenor
