#pragma once
// Preset entry lists, replayed by ObjectHost::replayPreset. A presetManager keeps one list per
// preset; the engine knows each list by a handle that it issued (a slot and a generation, never
// an address), so a recall that names a list nobody owns any more, or one that never existed,
// finds nothing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vek {

// The value the engine sends to every presetManager's kin before deleting an object; the port
// argument is the id of the object that goes away.
inline constexpr float kDeletionNotice = 123456792.0f;

// The entries of one preset: "<id> <mode> <text>" each, "" for an emptied place.
struct PresetList {
  std::mutex lock;
  std::vector<std::string> places;
  std::size_t capacity = 0;
};

using PresetHandle = uint32_t;

class PresetLists {
 public:
  static constexpr int kCapacity = 256 * 64;

  // Command thread. Throws Failure when kCapacity lists are registered already.
  PresetHandle add(std::shared_ptr<PresetList> list);
  // Any thread. Null for a handle that names no list.
  std::shared_ptr<PresetList> lookup(PresetHandle handle) const;
  void remove(PresetHandle handle);

 private:
  struct Slot {
    std::shared_ptr<PresetList> list;
    uint32_t generation = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Slot> slots_ = std::vector<Slot>(kCapacity);
  int nextFree_ = 0;
};

PresetLists& presetLists();

}  // namespace vek
