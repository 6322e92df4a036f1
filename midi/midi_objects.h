#pragma once
// The MIDI objects: midiIn and midiOut on the system's ports, midiMessage (compose, parse and
// system-exclusive tables) and voiceAllocator.
#include <array>
#include <vector>

#include "engine/engine_clock.h"
#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "midi/midi_ports.h"
#include "tables/table_registry.h"

namespace vek {

// Polled: every cycle hands the oldest arrived event to output 1 and its time to output 2.
class MidiIn : public KitObject {
 public:
  MidiIn();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  bool isPolledSource() override { return true; }

  MidiInputDevice& device() { return device_; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  MidiInputDevice device_;
  float time_ = 0;
  bool timeFresh_ = false;
};

class MidiOut : public KitObject {
 public:
  MidiOut();
  bool kin(float value, int port) override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  void send(float value);

  MidiOutputDevice device_;
  bool blocked_ = false;
  std::vector<unsigned char> sysex_;
};

class MidiMessage : public KitObject {
 public:
  MidiMessage();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 protected:
  void variantEntered(int index) override;

 private:
  bool tableInput(float value, int port);

  std::array<uint8_t, 3> bytes_{};
  int length_ = 0;
  TableInput user_;
  float userValue_ = 0;  // the reference the user's table arrived with
  bool sendReference_ = false;
  bool sendCopied_ = false;
};

class VoiceAllocator : public KitObject {
 public:
  static constexpr int kMaxVoices = 32;
  explicit VoiceAllocator(EngineClock& clock = liveClock());
  explicit VoiceAllocator(const ObjectContext& context);
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  struct Voice {
    uint32_t start = 0;  // 0: free
    uint8_t note = 255;  // 255: none
  };
  EngineClock& clock_;
  std::array<Voice, kMaxVoices> voices_{};
  int count_ = 9;
  int next_ = 0;
  // What the last hot input sends: voice, note, velocity, or voice and release.
  int voice_ = 0;
  uint8_t note_ = 0, velocity_ = 0;
  bool released_ = false;
};

}  // namespace vek
