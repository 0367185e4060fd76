#pragma once

// The sound of one application alone (the meeting application), handed on as 48 kHz mono
// signed 16-bit little-endian blocks, one per captured buffer, for the callers on the
// conference line.
//
// Threads: start and stop on the main thread. The sound server's capture thread only copies
// each buffer into a lock-free ring; the worker "io.talvenor.meeting-app-audio" converts the
// blocks and calls onAudio there every 20 ms.

#include "foundation/Clock.h"
#include "audio/TimedSampleRing.h"
#include "platform/AudioSystem.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <mutex>

namespace talvenor {

class SerialQueue;

class MeetingAppAudio {
public:
    static constexpr double rate = 48000;

    struct CaptureError {
        enum class Kind {
            appNotFound,      // no playback stream of that application; `appID` is the id asked for
            noDisplay,        // the sound server offers nothing to capture
            permissionDenied, // recording what this computer plays is not allowed
            startFailed,      // the server refused; `message` has its text
        };
        Kind kind;
        QString appID;
        QString message;
    };

    MeetingAppAudio();
    ~MeetingAppAudio();
    MeetingAppAudio(const MeetingAppAudio&) = delete;
    MeetingAppAudio& operator=(const MeetingAppAudio&) = delete;

    // Set once by the owner; called on the worker with each block.
    std::function<void(const QByteArray&)> onAudio;

    // `appID` is the application's id in lower case. Does nothing while running (even for
    // another application). Throws CaptureError.
    QCoro::Task<void> start(QString appID);
    // Does nothing when stopped.
    QCoro::Task<void> stop();
    bool isRunning() const;

    // Hands what the capture thread delivered so far to onAudio (the worker's step).
    void processDeliveries();

    // Whether a playback stream is the application's: its id, executable or name, lower-cased,
    // equals `appID` exactly.
    static bool matches(const PlaybackStream& stream, const QString& appID);
    // Whether the stream plays for the application `appID`: it matches, or its process (or
    // the program that started it) is that application in the meeting tables' ids.
    static bool belongsTo(const PlaybackStream& stream, const QString& appID);
    static int16_t toInt16(float x);
    // Channel 0 of interleaved float frames as 16-bit little-endian bytes.
    static QByteArray toInt16Block(const float* samples, int frames, int channels);

private:
    void streamEnded();

    std::unique_ptr<AudioCapture> stream_;
    std::shared_ptr<TimedSampleRing> ring_;
    std::atomic<bool> streamEnded_{false};
    std::mutex consumer_;
    TimerToken worker_;
    std::unique_ptr<SerialQueue> queue_; // last: its thread ends first
};

} // namespace talvenor
