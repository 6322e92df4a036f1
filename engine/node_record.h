#pragma once
// The engine's record of one object's place in the patch: its wires, its kind, and the buffers
// and counters that planning a schedule uses while it walks the patch.
#include <cstdint>
#include <memory>

#include "engine/patch_object.h"

namespace vek {

using ObjectId = uint16_t;
inline constexpr int kMaxObjects = 65533;  // 65533..65535 are the ClaimBoard's neutral values
inline constexpr int kMaxPorts = 9;
inline constexpr int kWiresPerOutput = 5;
inline constexpr int kMaxAudioWiresOut = 14;

enum NodeKind : uint16_t {
  kOrdinaryNode = 0,
  kDeviceNode = 2,  // audioIn, audioOut
  kBlockSizeNode = 4,
  kSampleRateNode = 5,
  kInterQualNode = 6,
  kControlRateNode = 7,
  kPresetManagerNode = 8,
  kPolledNode = 9,
  kPluginNode = 64,
  kVstEditorNode = 65,
  kTableNode = 128,
  kVideoNode = 129,
};

// One output's wires: the count, then (destination id, destination input) pairs. Among the
// pairs that lead to one destination, the input indexes are kept in descending order; delivery
// walks from the last pair to the first.
struct WireEntry {
  uint16_t count = 0;
  struct Pair {
    uint16_t to = 0;
    uint16_t input = 0;
  } pairs[kWiresPerOutput];
};
static_assert(sizeof(WireEntry) == 11 * sizeof(uint16_t));

struct NodeRecord {
  // Entries 0..9 belong to control outputs 0..9, entries 10..19 to audio outputs 0..9. The
  // fields a control delivery reads come first, so that for most objects one cache line holds
  // them all; those of planning come after.
  static constexpr int kControlEntry = 0;
  static constexpr int kAudioEntry = 10;

  std::unique_ptr<PatchObject> object;
  ObjectId id = 0;
  uint16_t controlDepth = 0;
  uint16_t audioDepth = 0;
  uint16_t kind = kOrdinaryNode;
  bool inputsOffAudio = false;  // kOffAudioInputsRole
  WireEntry wires[20];
  uint16_t inputBuffers[10]{};
  uint16_t outputBuffers[14]{};
  uint16_t inputsArrived = 0;
  uint16_t outgoingAudioWires = 0;
  uint16_t incomingAudioWires = 0;
  uint16_t arrivedCount = 0;

  static bool isAudioEntry(int entry) { return entry >= kAudioEntry; }
  WireEntry& audioWires(int output) { return wires[kAudioEntry + output]; }
  WireEntry& controlWires(int output) { return wires[kControlEntry + output]; }
  const WireEntry& controlWires(int output) const { return wires[kControlEntry + output]; }
  int audioWireTotal() const {
    int total = 0;
    for (int o = 0; o < 10; ++o)
      total += wires[kAudioEntry + o].count;
    return total;
  }
};

}  // namespace vek
