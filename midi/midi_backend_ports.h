#pragma once
// The two sides a MIDI device talks to: one port of the machine's MIDI system, chosen by
// number, for each MIDI system the devices can use. An input backend hands each message to its
// device's arrived(), on its own thread.
#include <cstddef>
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

class MidiOutputPort {
 public:
  virtual ~MidiOutputPort() = default;
  // The number of destinations, or -1 with `error` set when the MIDI system cannot be reached.
  virtual int count(std::string& error) = 0;
  virtual std::string name(int n) = 0;
  // Connects destination n, or for n = -1 offers a port of our own that others connect to.
  virtual bool open(int n, std::string& error) = 0;
  virtual void close() = 0;
  // One whole message on the open port; false with `error` set when it cannot go.
  virtual bool send(const unsigned char* bytes, std::size_t count, std::string& error) = 0;
};

// JACK MIDI ports, each on a client of our own.
std::unique_ptr<MidiInputPort> makeJackMidiInput(MidiInputDevice& device);
std::unique_ptr<MidiOutputPort> makeJackMidiOutput();

}  // namespace vek
