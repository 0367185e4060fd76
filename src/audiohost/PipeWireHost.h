#pragma once

namespace talvenor::audiohost {

// Loads the driver core, connects to the user's PipeWire and runs until SIGINT/SIGTERM
// or until the server goes away. Returns the process's exit status.
int runPipeWireHost(int argc, char** argv);

} // namespace talvenor::audiohost
