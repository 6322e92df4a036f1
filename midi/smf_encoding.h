#pragma once
// Byte-level rules of MIDI file tracks, shared by the file library and the recorders.
// Variable-length quantities: 7 bits a byte, most significant group first, bit 7 set on every
// byte but the last. Four groups hold at most 0x0FFFFFFF; a longer delta or pause is written as
// that maximum rather than losing its high bits.
#include <cstdint>

namespace vek::smf {

constexpr uint32_t kMaxQuantity = 0x0FFFFFFF;

struct EncodedQuantity {
  uint8_t bytes[4];
  int size;
};

constexpr EncodedQuantity encodeQuantity(uint32_t value) {
  if (value > kMaxQuantity) value = kMaxQuantity;
  EncodedQuantity out{{0, 0, 0, 0}, 0};
  int groups = 1;
  while (groups < 4 && (value >> (7 * groups)) != 0)
    ++groups;
  for (int i = 0; i < groups; ++i) {
    uint8_t group = (value >> (7 * (groups - 1 - i))) & 0x7F;
    out.bytes[i] = i + 1 < groups ? group | 0x80 : group;
  }
  out.size = groups;
  return out;
}

// Data bytes that follow a status byte in a track.
constexpr int dataByteCount(uint8_t status) {
  switch (status >> 4) {
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xE:
      return 2;
    case 0xC:
    case 0xD:
      return 1;
    case 0xF:
      return status == 0xF1 || status == 0xF3 ? 1 : status == 0xF2 ? 2 : 0;
    default:
      return 0;
  }
}

}  // namespace vek::smf
