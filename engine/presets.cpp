/*
 * Registers shared preset lists under handles and replays a list into the engine's objects as text
 * commands. The slot table sits behind one mutex, and lookup gives out shared ownership, so a list
 * removed during a replay stays alive until that replay returns. Replay works on its own copy of
 * the entries, with neither lock held while objects run.
 */
#include "engine/presets.h"

#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/numeric.h"

namespace vek {

namespace {
constexpr int kSlotBits = 14;  // kCapacity = 2^14
static_assert(PresetLists::kCapacity == 1 << kSlotBits);
}  // namespace

PresetHandle PresetLists::add(std::shared_ptr<PresetList> list) {
  std::lock_guard hold(mutex_);
  for (int k = 0; k < kCapacity; ++k) {
    const int i = (nextFree_ + k) % kCapacity;
    Slot& s = slots_[std::size_t(i)];
    if (s.list) continue;
    s.list = std::move(list);
    // Generation 0 is never issued, so the handle 0 (and small forged numbers) name nothing.
    if (++s.generation >= (1u << (32 - kSlotBits))) s.generation = 1;
    nextFree_ = (i + 1) % kCapacity;
    // Slot 5 in generation 3 gives 3 * 16384 + 5 = 49157; lookup and remove take the low 14 bits
    // as the slot and the rest as the generation.
    return s.generation << kSlotBits | uint32_t(i);
  }
  fail("presetManager:: too many presets.");
}

std::shared_ptr<PresetList> PresetLists::lookup(PresetHandle handle) const {
  const std::size_t i = handle & ((1u << kSlotBits) - 1);
  std::lock_guard hold(mutex_);
  const Slot& s = slots_[i];
  if (!s.list || s.generation != handle >> kSlotBits) return nullptr;
  return s.list;
}

void PresetLists::remove(PresetHandle handle) {
  const std::size_t i = handle & ((1u << kSlotBits) - 1);
  // Declared before the lock, so it is destroyed after the unlock: a last reference frees the
  // list's strings outside the mutex.
  std::shared_ptr<PresetList> gone;
  std::lock_guard hold(mutex_);
  Slot& s = slots_[i];
  if (s.list && s.generation == handle >> kSlotBits) gone = std::move(s.list);
}

PresetLists& presetLists() {
  static PresetLists lists;
  return lists;
}

bool Engine::replayPreset(PresetHandle handle, int64_t count, EngineThread thread, int restore) {
  const std::shared_ptr<PresetList> list = presetLists().lookup(handle);
  if (!list) return false;
  // A copy, so that the manager may edit its presets (on the command thread) during the replay.
  std::vector<std::string> entries;
  {
    std::lock_guard hold(list->lock);
    // A count below zero replays nothing, and one past the end replays the whole list.
    const std::size_t n = std::size_t(std::clamp<int64_t>(count, 0, int64_t(list->places.size())));
    entries.assign(list->places.begin(), list->places.begin() + std::ptrdiff_t(n));
  }
  std::vector<char> text(kObjectTextCapacity);
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    std::size_t end = 0;
    const int id = readIndex(entry, kMaxObjects, &end);
    const std::size_t mode = entry.find_first_not_of(' ', end);
    if (id < 0 || mode == std::string::npos) continue;
    const std::size_t modeEnd = std::min(entry.find(' ', mode), entry.size());
    const std::size_t body = std::min(modeEnd + 1, entry.size());
    // For "12 _ 0.5" the mode is '_' and the body "0.5", so the object gets "P0.5"; with another
    // mode the body goes unprefixed.
    const bool value = entry[mode] == '_';
    claim(thread, ObjectId(id));
    PatchObject* target = object(id);
    if (!target) continue;
    std::string command = value ? "P" : "";
    command.append(entry, body, std::string::npos);
    const std::size_t n = std::min(command.size(), kChannelRecordSize - 1);
    std::memcpy(text.data(), command.data(), n);
    text[n] = 0;
    try {
      target->conversate(text.data());
    } catch (const Failure& f) {
      // One object's failure is reported under its id, and the remaining entries still run.
      postMessage(f.text(), ObjectId(id));
    }
    if (value) enqueueControl(ObjectId(id));
  }
  if (restore >= 0)
    claim(thread, ObjectId(restore));
  else
    release(thread);
  return true;
}

}  // namespace vek
