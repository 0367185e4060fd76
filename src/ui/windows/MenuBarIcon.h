#pragma once

#include <QIcon>

namespace talvenor::MenuBarIcon {

// The status icon: the recording image, or the idle image with a dot when a meeting
// or an update waits. Cached per combination.
QIcon image(bool recording, bool meetingWaiting, bool updateWaiting);

} // namespace talvenor::MenuBarIcon
