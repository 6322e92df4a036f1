#pragma once
// The device layer's entry points for the host: installing the callback stream and listing the
// ports for "vek-engine --list-devices".
#include <cstdio>

namespace vek {

// Installs the PortAudio callback stream as the engine's callback stream. Call once from main
// before the command channel is read; devices are looked for when first needed.
void installAudioDeviceLayer();

// The process is about to end (end of input, "(exit)"): a stream on JACK is then left to the
// system instead of being stopped and closed, and PortAudio is not terminated. A server that
// dies meanwhile, before its client heard of it, makes those calls fail PortAudio's assertions
// and abort the process.
void endingProcess();

// Prints audioOut's and audioIn's ports with their numbers and roles; what the device libraries
// print while they look is dropped unless `verbose`. Returns the exit code.
int printDeviceList(std::FILE* out, bool verbose);

}  // namespace vek
