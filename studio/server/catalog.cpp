#include "studio/server/catalog.h"

#include <sstream>

#include "studio/server/engine_child.h"

namespace vek::studio {

Catalog::Catalog(std::string enginePath) : enginePath_(std::move(enginePath)) {
  thread_ = std::thread([this] { build(); });
}

Catalog::~Catalog() { thread_.join(); }

void Catalog::build() {
  nlohmann::json objects = nlohmann::json::array();
  try {
    const ProgramResult list = runProgram({enginePath_, "--list-objects"});
    // No JACK server for this engine: it only makes and deletes objects, and its client must
    // not take the name that the playing engine's client gets.
    EngineChild engine(enginePath_, {"JACK_DEFAULT_SERVER=vek-studio-catalog-no-server",
                                     "JACK_NO_START_SERVER=1"});
    std::istringstream names(list.out);
    for (std::string name; std::getline(names, name);) {
      if (name.empty()) continue;
      const auto made = engine.ask("_newobj=" + name);
      if (!made) break;
      nlohmann::json entry{{"name", name}, {"help", ""}, {"specs", ""}};
      if (made->starts_with("ok:")) {
        const std::string id = made->substr(3);
        entry["help"] = engine.ask(id + ",help").value_or("");
        entry["specs"] = engine.ask("_specs=" + id).value_or("");
        engine.ask("_delobj=" + id);
      } else {
        entry["help"] = *made;
      }
      objects.push_back(std::move(entry));
    }
  } catch (const std::exception&) {
    // An engine that cannot start leaves the palette empty; the page says so.
  }
  std::lock_guard lock(mutex_);
  objects_ = std::move(objects);
  built_ = true;
  ready_.notify_all();
}

nlohmann::json Catalog::objects() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return built_; });
  return objects_;
}

}  // namespace vek::studio
