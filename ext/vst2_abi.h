#pragma once
// The VST 2 binary interface, as far as this host uses it: the effect record, the opcodes we
// send and answer, the editor rectangle and the MIDI event records. Written from the interface's
// published description; the layout is that of the C structs on x86-64 (8-byte pointers, the
// platform C calling convention).
#include <cstddef>
#include <cstdint>

namespace vek::vst2 {

constexpr int32_t fourCharacters(char a, char b, char c, char d) {
  return int32_t((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
                 (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d)));
}

inline constexpr int32_t kEffectMagic = fourCharacters('V', 's', 't', 'P');
inline constexpr int32_t kIdentifyAnswer = fourCharacters('N', 'v', 'E', 'f');

struct Effect;

using HostCallback = intptr_t (*)(Effect* effect, int32_t opcode, int32_t index, intptr_t value,
                                  void* ptr, float opt);
using Dispatcher = intptr_t (*)(Effect* effect, int32_t opcode, int32_t index, intptr_t value,
                                void* ptr, float opt);
using ProcessFunction = void (*)(Effect* effect, float** inputs, float** outputs, int32_t frames);
using SetParameterFunction = void (*)(Effect* effect, int32_t index, float value);
using GetParameterFunction = float (*)(Effect* effect, int32_t index);
using EntryPoint = Effect* (*)(HostCallback host);

// The effect record the library's entry point returns.
struct Effect {
  int32_t magic;
  Dispatcher dispatcher;
  ProcessFunction process;  // accumulating, deprecated
  SetParameterFunction setParameter;
  GetParameterFunction getParameter;
  int32_t programCount;
  int32_t parameterCount;
  int32_t inputCount;
  int32_t outputCount;
  int32_t flags;
  intptr_t reserved1;
  intptr_t reserved2;
  int32_t initialDelay;
  int32_t realQualities;
  int32_t offQualities;
  float ioRatio;
  void* object;  // the effect's own class instance
  void* user;
  int32_t uniqueId;
  int32_t version;
  ProcessFunction processReplacing;
  void* processDoubleReplacing;
  char future[56];
};
static_assert(sizeof(void*) == 8, "the record layout below is that of 64-bit hosts");
static_assert(offsetof(Effect, flags) == 56 && offsetof(Effect, object) == 96 &&
              offsetof(Effect, processReplacing) == 120 && sizeof(Effect) == 192);

enum EffectFlag : int32_t {
  kHasEditor = 1 << 0,
  kCanReplacing = 1 << 4,
  kIsSynth = 1 << 8,
};

// Host to effect.
enum EffectOpcode : int32_t {
  kOpen = 0,
  kClose = 1,
  kSetProgram = 2,
  kGetParameterName = 8,
  kSetSampleRate = 10,
  kSetBlockSize = 11,
  kMainsChanged = 12,
  kEditGetRect = 13,
  kEditOpen = 14,
  kEditClose = 15,
  kEditIdle = 19,
  kIdentify = 22,
  kProcessEvents = 25,
  kGetVendorString = 47,
  kGetProductString = 48,
};

// Effect to host.
enum HostOpcode : int32_t {
  kHostVersion = 1,
  kHostIdle = 3,
  kHostGetSampleRate = 16,
  kHostGetBlockSize = 17,
};

inline constexpr int kStringCapacity = 64;  // vendor and product strings, with their NUL

struct Rect {
  int16_t top, left, bottom, right;
};

inline constexpr int32_t kMidiEventType = 1;

struct MidiEvent {
  int32_t type;
  int32_t byteSize;
  int32_t deltaFrames;
  int32_t flags;
  int32_t noteLength;
  int32_t noteOffset;
  char midiData[4];
  char detune;
  char noteOffVelocity;
  char reserved1;
  char reserved2;
};
static_assert(sizeof(MidiEvent) == 32);

// An event list of one event: the count, a reserved word, the pointer array.
struct EventList {
  int32_t count;
  intptr_t reserved;
  void* events[2];
};
static_assert(offsetof(EventList, events) == 16);

}  // namespace vek::vst2
