#pragma once

#include <QString>

namespace talvenor::Paths {

// XDG locations of the application's own folders (not created here).
QString configDir(); // $XDG_CONFIG_HOME/Talvenor
QString stateDir();  // $XDG_STATE_HOME/Talvenor
QString dataDir();   // $XDG_DATA_HOME/Talvenor
QString logFile();   // stateDir()/Talvenor.log

} // namespace talvenor::Paths
