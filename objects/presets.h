#pragma once
// presetManager: up to 256 presets of a patch, each a list of entries that name an object and a
// text for it. A value at the first input recalls a preset: the engine replays its entries.
//
// Threads: command (its text commands, on the command thread) and kin (control or command
// thread; a value sent from inside a block reaches it on the control thread); the engine never
// runs both at once. The lists are shared with the engine's replay.
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/object_registry.h"
#include "engine/presets.h"
#include "kit/object_kit.h"

namespace vek {

class PresetManager final : public KitObject {
 public:
  static constexpr int kPresets = 256;
  // Room for more entries than a patch has objects: every object may appear in a preset a few
  // times, and the places are only taken when entries arrive.
  static constexpr int64_t kMaxEntries = 4 * 65536;

  explicit PresetManager(const ObjectContext& context);
  ~PresetManager() override;
  bool kin(float value, int port) override;

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  struct Preset {
    std::shared_ptr<PresetList> list;
    PresetHandle handle = 0;
  };

  void recall(float value);
  void makeEmpty(int preset);
  void forget(int deletedId);
  void add(int preset, std::string_view entry);

  ObjectHost& host_;
  ObjectId id_;
  Preset presets_[kPresets];
  std::optional<uint32_t> lastRecallMs_;  // the engine clock's time of the last recall
  int lastPreset_ = -1;
};

}  // namespace vek
