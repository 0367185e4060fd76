#pragma once

// Where the service's web host lives: the account backend, the transcription socket and
// the update check share it. The build sets the default; TALVENOR_SERVICE_URL overrides
// it at run time (tests point it at their loopback fake).

#include <QUrl>

namespace talvenor::ServiceHost {

// The host's secure web address without a path, e.g. "https://app.talvenor.io".
// Read afresh at every call; may be invalid when the variable holds nonsense.
QUrl webHost();

} // namespace talvenor::ServiceHost
