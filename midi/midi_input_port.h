#pragma once
// Where a MIDI input device's messages come from: one source of the machine's MIDI system,
// chosen by number. A backend hands each message to its device's arrived(), on its own thread.
#include <memory>
#include <string>

namespace vek {

class MidiInputDevice;

class MidiInputPort {
 public:
  virtual ~MidiInputPort() = default;
  // The number of sources, or -1 with `error` set when the MIDI system cannot be reached.
  virtual int count(std::string& error) = 0;
  // Source n's name, or "" when there is none.
  virtual std::string name(int n) = 0;
  // Connects source n and starts delivering; false with `error` set when it cannot.
  virtual bool open(int n, std::string& error) = 0;
  // Stops delivering: once it returns, no call into the device runs or will run.
  virtual void close() = 0;
};

// A JACK client of our own with one MIDI input port.
std::unique_ptr<MidiInputPort> makeJackMidiInput(MidiInputDevice& device);

}  // namespace vek
