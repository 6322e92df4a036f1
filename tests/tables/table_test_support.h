#pragma once
// Driving a table object the way the editor does: text commands through conversate.
#include <string>
#include <vector>

#include "engine/failure.h"
#include "engine/patch_object.h"
#include "tables/table_object.h"
#include "tests/support/failure_text.h"

namespace vek::test {

// The reply of a command; a raised message comes back as "!" followed by its text, and no
// reply as the empty string.
inline std::string ask(TableObject& object, const std::string& command) {
  std::vector<char> buffer(kObjectTextCapacity);
  command.copy(buffer.data(), command.size());
  buffer[command.size()] = 0;
  try {
    return object.conversate(buffer.data()) ? std::string(buffer.data()) : std::string();
  } catch (const Failure& f) {
    return "!" + f.text();
  }
}

inline std::vector<float> contents(const TableObject& object) {
  TableGuard guard(*object.table());
  return std::vector<float>(guard.data(), guard.data() + guard.size());
}

inline std::string raisedByKin(TableObject& object, float value, int port) {
  return failureText([&] { object.kin(value, port); });
}

}  // namespace vek::test
