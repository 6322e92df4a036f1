#pragma once
// The binary interface between the engine and every object, built-in or from a plug-in library.
// Plug-ins are compiled against this header: the fields and the fourteen virtual operations stay
// exactly as they are, in this order. Conveniences for built-in objects live in ObjectBase.
#include <cstddef>
#include <cstdint>

namespace vek {

class PatchObject {
 public:
  PatchObject() = default;
  PatchObject(const PatchObject&) = delete;
  PatchObject& operator=(const PatchObject&) = delete;

  virtual ~PatchObject() = default;
  // kin and kout run on the command or the control thread, and on the audio thread too: a value
  // that an object sends from inside its block is delivered there, through every wire it takes.
  // So neither may allocate, free, block or wait for another thread when a value would need it:
  // ask for memory off the audio thread and go on with what there is. The engine never runs two
  // operations of one object at the same time.
  // A control value arrives at input `port`; true makes the engine read the outputs with kout.
  virtual bool kin(float value, int port) { return false; }
  // Asked for control output `port`; true when a new value was stored through `value`.
  virtual bool kout(float* value, int port) { return false; }
  // One audio block of blockSize samples. Audio thread; must not throw, allocate or block.
  virtual void process(float** in, float** out) {}
  virtual void setbuffersize(int n) { blockSize = n; }
  virtual void setsamplerate(int rate) {}
  virtual void setinterqual(int quality) {}
  virtual bool isAudioSource() { return false; }
  virtual bool isPolledSource() { return false; }
  virtual void reset() {}
  virtual void reserved() {}
  // Object text command; the reply overwrites `text`. False means an empty reply.
  virtual bool conversate(char* text) { return false; }
  virtual void help(char* out) {}
  // kind: 0 audio input, 1 audio output, 2 control input, 3 control output.
  virtual void info(char* out, int kind, int index) {}

  int32_t blockSize = 2;
  int32_t audioInCount = 0;
  int32_t audioOutCount = 0;
  int32_t controlInCount = 0;
  int32_t controlOutCount = 0;
};

// The layout plug-ins rely on: a vtable pointer, then the five 32-bit fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(int32_t) == 4);
static_assert(offsetof(PatchObject, blockSize) == sizeof(void*));
static_assert(offsetof(PatchObject, audioInCount) == sizeof(void*) + 4);
static_assert(offsetof(PatchObject, audioOutCount) == sizeof(void*) + 8);
static_assert(offsetof(PatchObject, controlInCount) == sizeof(void*) + 12);
static_assert(offsetof(PatchObject, controlOutCount) == sizeof(void*) + 16);
static_assert(sizeof(PatchObject) ==
              (sizeof(void*) + 20 + alignof(void*) - 1) / alignof(void*) * alignof(void*));
#pragma GCC diagnostic pop

// Sizes of the text buffers handed to conversate, help and info. The editor's channel carries
// 2048 bytes; objects get a larger scratch buffer so that an over-long reply is detected by
// its length instead of overrunning the channel buffer.
inline constexpr std::size_t kChannelRecordSize = 2048;
inline constexpr std::size_t kObjectTextCapacity = 8192;

}  // namespace vek
