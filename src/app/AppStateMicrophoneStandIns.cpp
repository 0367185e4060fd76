// The meeting microphone's start and stop and the meeting application's sound, as the
// conference line calls them, until they carry the callers into the meeting. Each says
// what it was asked, so the line's effect on them can be seen.

#include "app/AppState.h"
#include "foundation/Log.h"

namespace talvenor {

void AppState::startMeetingMicrophone(bool afterFailure)
{
    Log::write(QStringLiteral("MeetingMicrophone"),
               QStringLiteral("Start asked (after failure: %1)").arg(afterFailure ? "yes" : "no"));
}

void AppState::stopMeetingMicrophone(bool recordingContinues)
{
    Log::write(QStringLiteral("MeetingMicrophone"),
               QStringLiteral("Stop asked (recording continues: %1)").arg(recordingContinues ? "yes" : "no"));
}

void AppState::startMeetingAppAudio()
{
    Log::write(QStringLiteral("MeetingAppAudio"), QStringLiteral("Start asked"));
}

void AppState::stopMeetingAppAudio()
{
    Log::write(QStringLiteral("MeetingAppAudio"), QStringLiteral("Stop asked"));
}

} // namespace talvenor
