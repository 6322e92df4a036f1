#pragma once
// The system's MIDI ports: the input and output devices that midiIn and midiOut open, and the
// event ring that carries arrived messages from the MIDI thread to the control thread. The API
// is explicit: the ALSA sequencer where /dev/snd/seq exists, else JACK MIDI; the setting
// VEK_MIDI_API ("alsa" or "jack") overrides the choice. RtMidi serves the sequencer; JACK MIDI
// ports are clients of our own (midi/jack_midi_ports.cpp).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tables/table_registry.h"

namespace vek {

class MidiInputPort;
class MidiOutputPort;

// The bytes of a short message from its status: 1 to 3, or 0 for a status that begins no short
// message (a data byte, system exclusive, undefined system statuses).
int midiMessageLength(uint8_t status);

// A short message packed into a control value's 32 bits: status in the low byte, then data 1,
// then data 2, the top byte 0.
inline uint32_t packMidi(uint8_t status, uint8_t data1, uint8_t data2) {
  return uint32_t(status) | uint32_t(data1) << 8 | uint32_t(data2) << 16;
}

// Which MIDI system the ports use, as the setting and the machine decide.
enum class MidiBackend { alsa, jack };
MidiBackend midiBackend();

struct MidiEvent {
  uint32_t message = 0;  // a packed short message, or a table handle for system exclusive
  uint32_t time = 0;     // milliseconds since the port was started; 0 for system exclusive
};

// 256 arrived events between the MIDI thread and the control thread. A full ring drops the
// newest event: the unread ones are older and stay in order. Any two threads.
class MidiEventRing {
 public:
  static constexpr uint32_t kCapacity = 256;
  // False when the ring was full and the event was dropped.
  bool push(const MidiEvent& event);
  bool pop(MidiEvent& event);
  void clear();

 private:
  std::mutex lock_;
  std::array<MidiEvent, kCapacity> entries_{};
  uint32_t read_ = 0;  // counts, the difference is the fill
  uint32_t write_ = 0;
};

// An input device. Its port's MIDI thread fills the ring; system exclusive replaces the
// contents of the device's own table (registered while the device lives) and queues its handle.
class MidiInputDevice {
 public:
  MidiInputDevice();
  ~MidiInputDevice();
  MidiInputDevice(const MidiInputDevice&) = delete;
  MidiInputDevice& operator=(const MidiInputDevice&) = delete;

  int deviceCount();
  // The port's name, or "" when n is not below the count.
  std::string deviceName(int n);
  // 0 ... count - 1; throws "midiIn: that devicenumber does not exist on this system.".
  // An open port is closed and opened on the new number.
  void setDevice(int n);
  int device() const { return device_; }
  // Opens (closing first) and starts the port; throws "midiIn:: " + the system's text.
  void open();
  void close();
  bool isOpen() const { return open_; }

  // One message as the port delivered it (MIDI thread): clock and active sensing are dropped,
  // system exclusive goes into the table, a message without a status byte marks wrong MIDI.
  void arrived(const unsigned char* bytes, std::size_t count);
  bool takeWrongMidi() { return wrongMidi_.exchange(false); }
  bool next(MidiEvent& event) { return ring_.pop(event); }
  TableHandle sysexHandle() const { return sysexHandle_; }
  const std::shared_ptr<Table>& sysexTable() const { return sysexTable_; }

 private:
  // The system's source count; -1 (`error` says why) when the MIDI system cannot be reached.
  int portCount(std::string& error);

  int device_ = 0;
  bool open_ = false;
  std::unique_ptr<MidiInputPort> port_;  // made on first use, for the MIDI system of the moment
  std::atomic<bool> wrongMidi_{false};
  std::atomic<uint32_t> startMs_{0};
  MidiEventRing ring_;
  std::shared_ptr<Table> sysexTable_;
  TableHandle sysexHandle_ = 0;
};

// An output port: a system port by number, or -1, a virtual port of our own that others
// connect to.
class MidiOutputDevice {
 public:
  MidiOutputDevice();
  ~MidiOutputDevice();
  MidiOutputDevice(const MidiOutputDevice&) = delete;
  MidiOutputDevice& operator=(const MidiOutputDevice&) = delete;

  int deviceCount();
  std::string deviceName(int n);
  // -1 ... count - 1; throws "midiIn: that devicenumber does not exist on this system.".
  void setDevice(int n);
  int device() const { return device_; }
  // Opens unless open; throws "midiOut:: " + the system's text.
  void open();
  void close();
  bool isOpen() const { return open_; }
  // Throw the start message on a closed port, "midiOut:: " + text on a failed send.
  void sendShort(uint32_t message);
  void sendSysex(const std::vector<unsigned char>& bytes);

 private:
  int portCount(std::string& error);
  void send(const unsigned char* bytes, std::size_t count);

  int device_ = -1;
  bool open_ = false;
  std::unique_ptr<MidiOutputPort> port_;  // made on first use, for the MIDI system of the moment
};

}  // namespace vek
