#pragma once
// Standard MIDI Files in the patch: midiFromDisk plays one track in real time through the SMF
// library; midiToDisk records arriving messages with millisecond timing into a format 0 file
// through its own writer.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_clock.h"
#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "midi/smf.h"

namespace vek {

// The file names the editor gives, picked by number from 1.
class MidiFileNames {
 public:
  static constexpr std::size_t kMaxNames = 128;
  // "reset" empties the list, "_" texts are ignored, any other text is a name; true when the
  // text was handled. `full` is the object's own text for a 129th name.
  void command(std::string_view text, const char* full);
  // Name n (1 ... count), or null.
  const std::string* name(int n) const;
  std::size_t count() const { return names_.size(); }
  // A default name that the first name given replaces.
  void setDefault(std::string name);

 private:
  std::vector<std::string> names_;
  bool defaultName_ = false;
};

class MidiFromDisk : public KitObject {
 public:
  static constexpr int kBatch = 512;
  explicit MidiFromDisk(EngineClock& clock = liveClock());
  explicit MidiFromDisk(const ObjectContext& context);
  ~MidiFromDisk() override;
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  bool isPolledSource() override { return true; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  EngineClock& clock_;
  void closeFile();
  void startTrack(int track);
  void loadNext();
  float tickLength(uint32_t tempo) const;

  MidiFileNames names_;
  SmfHandle* file_ = nullptr;
  int32_t tracks_ = 0;
  int32_t track_ = 0;
  int32_t division_ = 480;
  std::array<SmfEvent, kBatch> batch_{};
  int32_t batchCount_ = 0;
  int32_t batchNext_ = 0;
  float msPerTick_ = 1;
  uint32_t due_ = 0;
  uint32_t pending_ = 0;
  bool finished_ = true;
};

// Writes a format 0 file of one track through a window over the file: header and track length
// are patched at the stop through the same window.
class MidiFileWriter {
 public:
  static constexpr uint16_t kDivision = 480;
  // Null when the file cannot be created.
  static std::unique_ptr<MidiFileWriter> create(const std::string& name);
  ~MidiFileWriter();
  // Header, track start and the tempo that makes a tick one millisecond.
  void begin();
  // A message `deltaMs` after the previous one; false for a status that begins no message.
  bool message(uint32_t packed, uint64_t deltaMs);
  // End of track, lengths, close.
  void finish(uint64_t deltaMs);

 private:
  explicit MidiFileWriter(std::FILE* file) : file_(file) {}
  void put(const uint8_t* bytes, std::size_t count);
  void putAt(uint64_t position, const uint8_t* bytes, std::size_t count);
  void delta(uint64_t ms);
  void flushWindow();

  std::FILE* file_;
  std::array<uint8_t, 1024> window_{};
  uint64_t windowOffset_ = 0;
  std::size_t windowFill_ = 0;
  uint64_t length_ = 0;
  uint64_t position_ = 0;
  uint64_t chunkStart_ = 14;
  int running_ = -1;
  bool ended_ = false;
};

class MidiToDisk : public KitObject {
 public:
  explicit MidiToDisk(EngineClock& clock = liveClock());
  explicit MidiToDisk(const ObjectContext& context);
  ~MidiToDisk() override;
  bool kin(float value, int port) override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  EngineClock& clock_;
  void stop();

  MidiFileNames names_;
  std::unique_ptr<MidiFileWriter> writer_;
  uint32_t previousMs_ = 0;
  uint64_t pendingMs_ = 0;
  bool warned_ = true;
};

}  // namespace vek
