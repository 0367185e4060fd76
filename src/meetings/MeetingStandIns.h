#pragma once

// The meeting objects the controller owns. The meetings issue gives them behaviour;
// creating them starts nothing.

#include "meetings/MeetingAppAudio.h"
#include "meetings/MeetingMicrophoneDriver.h"

#include <QString>

namespace talvenor {

namespace MeetingWatch {
struct Meeting {
    QString name;
    QString appID;
    bool operator==(const Meeting&) const = default;
};
} // namespace MeetingWatch

class MeetingDetector {
public:
    bool isRunning() const { return running_; }
    void start() { running_ = true; }
    void stop() { running_ = false; }

private:
    bool running_ = false;
};

class MeetingRecorder;


class MeetingMicrophone {
public:
    enum class State { off, starting, on, failed };
    // Puts back the default input if an earlier run left the virtual microphone as it.
    void recoverAfterLaunch() { ++recoveries; }
    int recoveries = 0;
};


} // namespace talvenor
