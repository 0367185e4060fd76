#pragma once

// The meeting microphone: puts the virtual microphone "Talvenor Microphone" in front of
// the meeting application. It captures the microphone the meeting application was using,
// mixes it with the phone callers into the feed device, makes the virtual microphone the
// default input and gives the user's own default input back on every path, including a
// relaunch after the process died (the takeover is persisted in the defaults).
//
// Threads: everything here belongs to the main thread. Device IO is created, started,
// stopped and destroyed on the worker "io.talvenor.meeting-microphone.io"; the tap reader
// converts the microphone copy on "io.talvenor.meeting-microphone.tap" and sends its
// blocks from there; the mixer's IO procedures run on the sound server's real-time threads.

#include "audio/AudioDevices.h"
#include "audio/TimedSamples.h"
#include "foundation/Clock.h"
#include "foundation/Lifetime.h"
#include "foundation/Published.h"
#include "foundation/SerialQueue.h"
#include "meetings/RealtimeMixer.h"
#include "platform/DeviceIO.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace talvenor {

class SampleRateConverter;

// Reads the mixer's untouched microphone copy every 40 ms and sends it as 16 kHz
// TimedSamples stamped on the host clock. start/stop and every read run on `queue`.
class MicrophoneTapReader {
public:
    MicrophoneTapReader(MMMixer* mixer, Subject<TimedSamples>* subject);
    ~MicrophoneTapReader();
    MicrophoneTapReader(const MicrophoneTapReader&) = delete;
    MicrophoneTapReader& operator=(const MicrophoneTapReader&) = delete;

    void start();
    void stop(); // on `queue`: afterwards no read runs or starts
    SerialQueue& queue() { return queue_; }
    // One reading (the timer's step); public so tests can drive it on `queue`.
    void drain();

private:
    MMMixer* mixer_; // borrowed; never freed here
    Subject<TimedSamples>* subject_;
    SerialQueue queue_{QStringLiteral("io.talvenor.meeting-microphone.tap")};
    TimerToken timer_;
    std::unique_ptr<SampleRateConverter> converter_;
    std::vector<float> scratch_;
    std::vector<float> output_;
    int64_t convertedInputFrames_ = 0;
    int64_t convertedOutputFrames_ = 0;
    Lifetime lifetime_;
};

class MeetingMicrophone {
public:
    struct State {
        enum class Kind { live, failed, off, starting };
        Kind kind = Kind::off;
        bool followed = false; // live: the meeting application reads the virtual microphone
        QString message;       // failed: shown to the user
        static const State off, starting;
        static State live(bool followed) { return {Kind::live, followed, {}}; }
        static State failed(QString message) { return {Kind::failed, false, std::move(message)}; }
        bool isLive() const { return kind == Kind::live; }
        bool operator==(const State&) const = default;
    };

    // The takeover: the user's default input before it, and the microphone captured.
    struct Plan {
        QString original;
        QString physical;
        bool operator==(const Plan&) const = default;
        static Plan make(const QString& defaultUID, const QStringList& meetingReads, const QStringList& ours);
    };

    // What a relaunch does about a takeover an earlier process left behind.
    struct Recovery {
        enum class Kind { setDefault, nothing, watch };
        Kind kind = Kind::nothing;
        QString uid; // setDefault
        static Recovery setDefault(QString uid) { return {Kind::setDefault, std::move(uid)}; }
        static Recovery nothing() { return {Kind::nothing, {}}; }
        static Recovery watch() { return {Kind::watch, {}}; }
        bool operator==(const Recovery&) const = default;
        QString description() const; // "setDefault(\"uid\")", "nothing", "watch"
    };
    struct Persisted {
        std::optional<QString> original;
        std::optional<QString> interim;
        std::optional<QString> app;
        bool active = false;
    };
    // The recovery table; `label` gets "live" or "pending".
    static Recovery decideRecovery(const Persisted& keys, const QStringList& alive, bool appReadsInterim,
                                   const std::optional<QString>& current, QString* label = nullptr);

    static inline const QString keyOriginal = QStringLiteral("meetingMicrophone.original");
    static inline const QString keyInterim = QStringLiteral("meetingMicrophone.interim");
    static inline const QString keyApp = QStringLiteral("meetingMicrophone.app");
    static inline const QString keyActive = QStringLiteral("meetingMicrophone.active");
    static QStringList ours();

    MeetingMicrophone();
    ~MeetingMicrophone();
    MeetingMicrophone(const MeetingMicrophone&) = delete;
    MeetingMicrophone& operator=(const MeetingMicrophone&) = delete;

    ObjectWillChange objectWillChange;
    Published<State> state{State::off, &objectWillChange};
    Published<std::optional<AudioInputDevice>> physical{std::nullopt, &objectWillChange};
    // The user's microphone at 16 kHz with host times, sent from the tap reader's queue.
    Subject<TimedSamples> tapSubject;

    QCoro::Task<std::optional<AudioInputDevice>> prepare(std::optional<QString> meetingAppID);
    QCoro::Task<bool> switchDefault();
    QCoro::Task<void> restoreDefault();
    QCoro::Task<void> shutdown();
    void recoverAfterLaunch();

    // The user's mute of the meeting microphone; a running mixer takes it at once.
    void setMicrophoneMuted(bool muted);
    bool microphoneMuted() const { return microphoneMuted_; }
    // The callers' audio into mixer source 1 (main thread); ignored without a mixer.
    void writeCallers(const float* samples, uint32_t count, double rate);
    MMMixer* mixer() const { return mixer_; }

    // Device IO work handed to the IO worker whose result the main thread has not yet taken.
    int ioInFlight() const { return ioInFlight_; }

    // How long the audio path waits for the virtual microphone: checks 50 ms apart.
    static constexpr int microphoneChecks = 40;

    // A repeating main-thread loop's cancellation (the watch and the pending restore).
    struct Loop;

private:
    QCoro::Task<std::optional<AudioInputDevice>> fail(QString message);
    QCoro::Task<std::optional<AudioInputDevice>> abandon(QString message);
    void persist(bool active);
    void clearPersisted();
    void settlePersisted();
    void addListeners();
    void removeListeners();
    void defaultInputChanged();
    void deviceListChanged();
    void nominalRateChanged();
    std::optional<AudioInputDevice> fallbackInput(const QStringList& excluding) const;
    QCoro::Task<void> watch(uint32_t microphoneID, std::shared_ptr<Loop> loop);
    void watchPendingRestore(QString original, QString interim, std::optional<QString> appID);
    QCoro::Task<void> pendingRestore(QString original, QString interim, std::optional<QString> appID,
                                     std::shared_ptr<Loop> loop);
    bool readsDevice(const std::optional<QString>& appID, uint32_t id) const;
    // The host program stopped (and its devices went) while live; it is awaited and the feed
    // and the default input are taken up again when it is back.
    void hostWentAway();
    void stopAwaitingHost();
    QCoro::Task<void> awaitHost(std::shared_ptr<Loop> loop);
    QCoro::Task<void> microphoneBack(uint32_t microphone);

    // The audio path.
    // Runs `work` on ioQueue; co_await resumes on the main thread when it is done.
    auto onIOQueue(std::function<void()> work);
    QCoro::Task<bool> startAudio(const AudioInputDevice& device);
    QCoro::Task<bool> startMicrophoneProc(AudioInputDevice device);
    QCoro::Task<void> stopMicrophoneProc();
    QCoro::Task<void> stopProcs();
    QCoro::Task<void> moveCapture(AudioInputDevice replacement);
    void startStatsLog();
    void logStats();

    MMMixer* mixer_ = nullptr;
    uint32_t feedID_ = 0;
    std::unique_ptr<DeviceIO> feedProc_;
    std::unique_ptr<DeviceIO> microphoneProc_;
    uint32_t microphoneProcDevice_ = 0;
    std::unique_ptr<MicrophoneTapReader> tapReader_;
    std::optional<Plan> plan_;
    std::optional<QString> meetingAppID_;
    bool defaultTakenOver_ = false;
    bool switchingDefault_ = false;
    std::vector<int> listeners_;
    std::shared_ptr<Loop> watchTask_;
    TimerToken statsTimer_;
    std::shared_ptr<Loop> pendingRestoreTask_;
    bool hostAway_ = false;
    // A move of the capture is under way; a device-list change meanwhile is looked at again
    // once it is done, rather than starting a second move beside it.
    bool movingCapture_ = false;
    bool devicesChangedWhileMoving_ = false;
    std::shared_ptr<Loop> hostTask_;
    std::optional<QString> fallbackDefault_; // what the server chose when the host went away
    bool microphoneMuted_ = false;
    int ioInFlight_ = 0;
    SerialQueue ioQueue_{QStringLiteral("io.talvenor.meeting-microphone.io")};
    Lifetime lifetime_;
};

} // namespace talvenor
