/*
 * Prints the ports of audioOut and audioIn as a table and hands the engine its callback stream.
 * printDeviceList() goes through the port numbers of each direction and asks the catalog for a
 * name and a choice, and role() turns that choice into the last column.
 */
#include "audio/device_list.h"

#include <string>

#include "audio/device_catalog.h"
#include "audio/portaudio_stream.h"

namespace vek {

namespace {

std::string role(const DeviceChoice& choice) {
  switch (choice.kind) {
    case DriverKind::Blocking:
      return "blocking: ALSA PCM \"" + choice.pcm + "\", 16-bit stereo";
    case DriverKind::Ring:
      return "ring: PortAudio on ALSA, 16-bit stereo, 44100 Hz only";
    case DriverKind::Callback: {
      const auto devices = callbackDevices();
      // A callback choice still at kDefaultDevice (-1), or past the end of the list, has no entry
      // to describe, so only the bare role is printed.
      if (choice.index < 0 || std::size_t(choice.index) >= devices.size()) return "callback";
      const CallbackDevice& d = devices[std::size_t(choice.index)];
      std::string text = "callback: PortAudio float32, " + std::to_string(d.maxInputs) + " in, " +
                         std::to_string(d.maxOutputs) + " out, rates";
      for (double rate : d.rates)
        text += " " + std::to_string(int(rate));
      if (d.rates.empty()) text += " none";
      return text;
    }
  }
  return {};
}

template <class Name, class Choice>
void printPorts(std::FILE* out, const char* title, unsigned count, Name name, Choice choice) {
  std::fprintf(out, "%s\n", title);
  // outputPort() and inputPort() accept only ports below the count, which the loop bound keeps to.
  for (unsigned port = 0; port < count; ++port)
    std::fprintf(out, "  %3u  %-48s  %s\n", port, name(port).c_str(), role(choice(port)).c_str());
}

}  // namespace

void installAudioDeviceLayer() {
  installCallbackStream(&portAudioStream());
}

int printDeviceList(std::FILE* out, bool verbose) {
  // Silencing has to come before outputPortCount(), since asking for the ports may start the
  // search for devices.
  if (!verbose) silenceDeviceLibraryMessages();
  printPorts(out, "Output ports (audioOut \"setport N\"):", outputPortCount(), outputPortName,
             outputPort);
  printPorts(out, "Input ports (audioIn \"setport N\"):", inputPortCount(), inputPortName,
             inputPort);
  std::fflush(out);
  return 0;
}

}  // namespace vek
