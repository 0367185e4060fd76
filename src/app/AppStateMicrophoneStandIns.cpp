// Stand-ins for the meeting microphone's control until it is built: the meeting question
// already calls them at the right moments. Each does nothing while no conference line is
// live, which is always the case until the line exists.

#include "app/AppState.h"

namespace talvenor {

void AppState::startMeetingAppAudio() {}
void AppState::startMeetingMicrophone(bool) {}
void AppState::stopMeetingAppAudio() {}
void AppState::stopMeetingMicrophone(bool) {}

} // namespace talvenor
