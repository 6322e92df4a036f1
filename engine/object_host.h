#pragma once
// What built-in objects, and the device layer's stream, may ask of the engine. An object gets
// its host through ObjectContext and sees nothing else of the engine: the engine's structure,
// threads and schedule stay out of reach of the layers above it.
#include <cstdint>
#include <string_view>

#include "engine/audio_device.h"
#include "engine/claim_board.h"
#include "engine/engine_clock.h"
#include "engine/node_record.h"
#include "engine/presets.h"

namespace vek {

class ObjectHost {
 public:
  // An error found outside a command, for "_geterror". Any thread.
  virtual void postMessage(std::string_view text, ObjectId id) = 0;
  // `id` is propagated in the control thread's next cycle. Any thread.
  virtual void enqueueControl(ObjectId id) = 0;
  // Audio thread, from inside process(): send a value on one of the object's control outputs.
  virtual void pushControl(float value, ObjectId id, int output) = 0;

  // Whether blocks are paced in real time (by the clock thread or a callback stream) rather than
  // stepped one after another by a render or a test. It changes only while no block is being
  // computed, so the audio thread may ask.
  virtual bool live() const = 0;

  // The time objects read, and the helper work a render waits for (engine/engine_clock.h).
  // Any thread.
  virtual EngineClock& clock() = 0;

  // Command thread (or a thread holding the object's claim).
  virtual bool objectExists(int id) const = 0;
  // The engine thread whose claim word holds `id` (the thread inside that object); Control when
  // no word holds it.
  virtual EngineThread claimant(ObjectId id) const = 0;
  // Replays the first `count` places of preset list `handle` on engine thread `thread`, then
  // sets that thread's claim back to `restore` (released when -1). False for an unknown handle.
  virtual bool replayPreset(PresetHandle handle, int64_t count, EngineThread thread,
                            int restore) = 0;

  // Holds the control thread, then the clock thread and any callback stream, between two
  // cycles; resumeBoth lets them go. Holds nest. Command thread.
  virtual void pauseBoth() = 0;
  virtual void resumeBoth() = 0;

  // The device layer: the objects that exchange samples with a callback stream, the id under
  // which the stream reports, and the stream's entry for each of its blocks (never sleeps).
  virtual StreamEnds streamEnds() const = 0;
  virtual int audioOutId() const = 0;
  virtual void processStream(const float* in, float* out, int frames, int inChannels,
                             int outChannels) = 0;

 protected:
  ~ObjectHost() = default;
};

// Holds the engine threads for a scope (ObjectHost::pauseBoth/resumeBoth).
class EngineHold {
 public:
  explicit EngineHold(ObjectHost& host) : host_(host) { host_.pauseBoth(); }
  ~EngineHold() { host_.resumeBoth(); }
  EngineHold(const EngineHold&) = delete;
  EngineHold& operator=(const EngineHold&) = delete;

 private:
  ObjectHost& host_;
};

}  // namespace vek
