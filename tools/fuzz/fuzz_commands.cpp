// Feeds arbitrary requests to the command interpreter of one engine stepped on this thread:
// every request must get a reply of fewer than 2048 bytes, whatever the patch has become.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"

namespace {

vek::Engine& engine() {
  static vek::Engine* e = [] {
    auto* created = new vek::Engine(vek::builtInObjects());
    created->detachThreads();
    return created;
  }();
  return *e;
}

vek::CommandInterpreter& commands() {
  static vek::CommandInterpreter interpreter(engine());
  return interpreter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vek::Engine& e = engine();
  // Requests are separated by line feeds, as in console mode.
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string request = input.substr(start, std::min<std::size_t>(end - start, 2048));
    start = end + 1;
    // Processing, exit, sound devices and file writers reach outside the process: the
    // interpreter and the patch are the target here.
    if (request == "(exit)" || request.starts_with("_open")) continue;
    if (request.find("audioIn") != std::string::npos ||
        request.find("audioOut") != std::string::npos ||
        request.find("ToDisk") != std::string::npos)
      continue;
    char buffer[2049] = {};
    std::memcpy(buffer, request.data(), request.size());
    commands().conversate(buffer);
    if (strnlen(buffer, 2049) >= 2048) __builtin_trap();
    e.runControlCycle();
    e.computeBlock();
  }
  return 0;
}
