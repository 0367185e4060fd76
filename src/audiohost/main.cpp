// talvenor-audio: keeps "Talvenor Feed" present and publishes "Talvenor Microphone"
// while something feeds it. Runs as the user's own service; needs no privileges.
#include "audiohost/PipeWireHost.h"

#include <cstdio>

int main(int argc, char** argv)
{
    return talvenor::audiohost::runPipeWireHost(argc, argv);
}
