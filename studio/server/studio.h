#pragma once
// What the page asks for over its WebSocket, one JSON message each, answered in order:
//   {"op":"ask","text":CMD}          one engine command; {"reply":TEXT}
//   {"op":"catalog"}                 the palette; {"objects":[...]}
//   {"op":"devices"}                 the engine's device list; {"text":...}
//   {"op":"monitor"}                 levels and the latest samples of what the engine plays
//   {"op":"render","patch":P,"seconds":S}   P rendered by `vek-engine --render`
//   {"op":"restart"}                 a fresh engine in place of the one running (or ended)
// Every answer carries the request's "seq"; failures come as {"error":TEXT}.
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "studio/server/catalog.h"
#include "studio/server/engine_child.h"
#include "studio/server/output_monitor.h"

namespace vek::studio {

class Studio {
 public:
  Studio(std::string enginePath, std::string workDir);

  nlohmann::json handle(const nlohmann::json& request);
  // The file of the latest render, empty before the first.
  std::string renderedFile();
  // Ends the engine (end of input, as an editor closing).
  void finish();

 private:
  nlohmann::json render(const std::string& patch, double seconds);
  nlohmann::json monitor();
  std::shared_ptr<EngineChild> engine();

  std::string enginePath_;
  std::string workDir_;
  OutputMonitor monitor_;  // before the engine: it must see the engine's JACK client arrive
  std::mutex engineMutex_;  // guards the pointer; each EngineChild serialises its own commands
  std::shared_ptr<EngineChild> engine_;
  Catalog catalog_;
  std::mutex renderMutex_;
  std::string rendered_;
};

}  // namespace vek::studio
