#pragma once
// Small helpers for driving control objects directly: text commands, polls and the editor
// update queue.
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/editor_update_queue.h"
#include "engine/numeric.h"
#include "engine/patch_object.h"

namespace vek::test {

// The object's reply, or nothing when it answered with an empty reply.
inline std::optional<std::string> talk(PatchObject& object, std::string_view text) {
  std::vector<char> buffer(kObjectTextCapacity, 0);
  std::memcpy(buffer.data(), text.data(), text.size());
  if (!object.conversate(buffer.data())) return std::nullopt;
  return std::string(buffer.data());
}

inline std::optional<float> poll(PatchObject& object, int port = 0) {
  float value = 0;
  if (!object.kout(&value, port)) return std::nullopt;
  return value;
}

// Every output asked once in ascending order, as the control thread does.
inline std::vector<std::optional<float>> pollAll(PatchObject& object) {
  std::vector<std::optional<float>> sent;
  for (int p = 0; p < object.controlOutCount; ++p)
    sent.push_back(poll(object, p));
  return sent;
}

inline std::string drainEditorUpdates() {
  std::string text;
  editorUpdates().drain(text);
  return text;
}

// "<id>,<value bits>," as "_getkouts" reports one record.
inline std::string updateRecord(int id, float value) {
  return std::to_string(id) + "," + std::to_string(int32_t(floatToBits(value))) + ",";
}

struct Ports {
  int audioIns, audioOuts, controlIns, controlOuts;
  bool operator==(const Ports&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Ports& p) {
  return os << "{" << p.audioIns << "," << p.audioOuts << "," << p.controlIns << ","
            << p.controlOuts << "}";
}

inline Ports portsOf(const PatchObject& o) {
  return {o.audioInCount, o.audioOutCount, o.controlInCount, o.controlOutCount};
}

}  // namespace vek::test
