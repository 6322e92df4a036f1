#pragma once
// The device layer's entry points for the host: installing the callback stream and listing the
// ports for "vek-engine --list-devices".
#include <cstdio>

namespace vek {

// Installs the PortAudio callback stream as the engine's callback stream. Call once from main
// before the command channel is read; devices are looked for when first needed.
void installAudioDeviceLayer();

// The process is about to end (end of input, "(exit)"): from now on an abort inside PortAudio's
// or JACK's shutdown (a server that died before its clients heard of it fails PortAudio's
// assertions there) ends the process with exit code 0 (audio/device_catalog.h).
void endingProcess();

// Prints audioOut's and audioIn's ports with their numbers and roles; what the device libraries
// print while they look is dropped unless `verbose`. Returns the exit code.
int printDeviceList(std::FILE* out, bool verbose);

}  // namespace vek
