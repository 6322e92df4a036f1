#pragma once
// One command through the command interpreter in this process, as a line from the editor; the
// reply is what the interpreter leaves in the buffer.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "host/command_interpreter.h"

namespace vek::test {

inline std::string ask(Engine& engine, const std::string& request) {
  char buffer[2049] = {};
  std::memcpy(buffer, request.data(), std::min(request.size(), sizeof buffer - 1));
  CommandInterpreter(engine).conversate(buffer);
  return buffer;
}

}  // namespace vek::test
