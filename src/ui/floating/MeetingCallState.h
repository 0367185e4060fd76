#pragma once

// What the meeting and call floaters read of the controller, in one plain shape: the
// views are tested on these without a controller. Main thread.

#include "meetings/MeetingAppAudio.h"
#include "meetings/MeetingDetection.h"
#include "meetings/MeetingMicrophone.h"
#include "meetings/MeetingMicrophoneDriver.h"
#include "services/APIService.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace talvenor {

class AppState;

struct MeetingPhaseView {
    enum class Kind { idle, setup, starting, recording, uploading, saved, failed };
    Kind kind = Kind::idle;
    QString recordingId; // saved
    QString message;     // failed
    bool operator==(const MeetingPhaseView&) const = default;
};

struct CallPhaseView {
    enum class Kind { idle, picking, dialing, live, ended, failed };
    Kind kind = Kind::idle;
    QString label;      // dialing, live, ended
    qint64 seconds = 0; // ended
    QString message;    // failed
    bool operator==(const CallPhaseView&) const = default;
};

struct BridgePhaseView {
    enum class Kind { off, connecting, live, failed };
    Kind kind = Kind::off;
    QString message; // failed
    bool operator==(const BridgePhaseView&) const = default;
};

struct MeetingMicrophoneLineView {
    QString text;
    bool isWorking = false;
    bool offersInstall = false;
    bool operator==(const MeetingMicrophoneLineView&) const = default;
};

// The phone line as the call floaters use it: whether it is connecting or live, when
// the call went live, and hanging up.
class VoiceLine {
public:
    virtual ~VoiceLine() = default;
    virtual bool isOnCall() const = 0;
    virtual std::optional<QDateTime> liveSince() const = 0;
    virtual void hangUp() = 0;
};

namespace MeetingCallState {
MeetingPhaseView meetingPhase(const AppState& appState);
CallPhaseView callPhase(const AppState& appState);
BridgePhaseView bridgePhase(const AppState& appState);
// The meeting of an open end question, or of an open start question.
std::optional<MeetingWatch::Meeting> meetingEndAsk(const AppState& appState);
std::optional<MeetingWatch::Meeting> meetingStartAsk(const AppState& appState);
std::optional<MeetingMicrophoneLineView> meetingMicrophoneLine(const AppState& appState);
} // namespace MeetingCallState

// Whether a meeting is a call for its words and icon: a messenger's, or FaceTime's.
namespace MeetingCallRule {
bool countsAsCall(const QString& appID);
} // namespace MeetingCallRule

} // namespace talvenor
