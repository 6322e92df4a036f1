/*
 * Keeps numbered lists of object entries, filled by text commands and replayed by the host on
 * recall. Each list is held by a shared pointer and also registered in presetLists() under a
 * handle, and the two must be set and dropped together. One command creates a list with a fixed
 * capacity, another appends to it, and a recall passes the handle to the host. The same input
 * method also receives notices of deleted objects, whose entries are then blanked under the list's
 * lock.
 */
#include "objects/presets.h"

#include <cstring>

#include "engine/editor_update_queue.h"
#include "engine/numeric.h"
#include "engine/object_host.h"

namespace vek {

namespace {
constexpr std::string_view kManagerIns[] = {"preset number (recalls)", "editor request"};
constexpr Variant kManagerVariant{{0, 0, 2, 0}, {{{}, {}, kManagerIns, {}}}, 0};

// The next blank-separated token of `text`, which then starts after it.
std::string_view nextToken(std::string_view& text) {
  // From " 12 7" this returns "12" and leaves " 7"; blanks alone give an empty token and an empty
  // rest.
  const std::size_t from = text.find_first_not_of(' ');
  if (from == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(from);
  const std::size_t end = std::min(text.find(' '), text.size());
  const std::string_view token = text.substr(0, end);
  text.remove_prefix(end);
  return token;
}

// A preset number token: 0 to 255, else -1.
int presetNumber(std::string_view token) {
  return token.empty() ? -1 : readIndex(token, PresetManager::kPresets - 1);
}
}  // namespace

PresetManager::PresetManager(const ObjectContext& context)
    : KitObject(kManagerVariant), host_(context.host), id_(context.id) {
  useHelp(
      "presetManager: keeps up to 256 presets of object values; a value at the first input "
      "recalls that preset (at most one recall in 400 ms).");
}

PresetManager::~PresetManager() {
  for (int p = 0; p < kPresets; ++p)
    makeEmpty(p);
}

// The handle is removed before the slot is reset, since the reset forgets it. An already empty
// slot is left as it is, so repeated calls do no harm.
void PresetManager::makeEmpty(int preset) {
  Preset& p = presets_[preset];
  if (p.list) presetLists().remove(p.handle);
  p = {};
}

bool PresetManager::command(std::string_view text, TextOut&) {
  if (text.empty()) return false;
  std::string_view rest = text.substr(1);
  switch (text[0]) {
    case 'N': {
      const int preset = presetNumber(nextToken(rest));
      if (preset < 0) return false;
      // Clamped while still signed: a negative count becomes 0 instead of a huge unsigned
      // capacity.
      const int64_t count = std::clamp<int64_t>(readInteger(nextToken(rest)), 0, kMaxEntries);
      auto list = std::make_shared<PresetList>();
      list->capacity = std::size_t(count);
      const PresetHandle handle = presetLists().add(list);
      // The old list must go before the slot is overwritten, or its handle would be lost while
      // still registered.
      makeEmpty(preset);
      presets_[preset] = {std::move(list), handle};
      return false;
    }
    case 'A': {
      const int preset = presetNumber(nextToken(rest));
      // The rest of the text is one entry, inner blanks included: "A 3 17 0.5" appends "17 0.5" to
      // preset 3.
      const std::size_t from = rest.find_first_not_of(' ');
      if (preset >= 0 && from != std::string_view::npos) add(preset, rest.substr(from));
      return false;
    }
    case 'D': {
      const int preset = presetNumber(nextToken(rest));
      if (preset >= 0) makeEmpty(preset);
      return false;
    }
    case 'I':
      recall(float(readNumber(rest)));
      return false;
    case 'T':
      for (int p = 0; p < kPresets; ++p)
        makeEmpty(p);
      return false;
    default:
      return false;
  }
}

void PresetManager::add(int preset, std::string_view entry) {
  const std::shared_ptr<PresetList>& list = presets_[preset].list;
  if (!list) return;
  {
    // The lock is released before the host is asked or an error is raised. A full list drops the
    // entry here, before its object is looked up, so no error is reported for it.
    std::lock_guard hold(list->lock);
    if (list->places.size() >= list->capacity) return;
  }
  if (!host_.objectExists(readIndex(entry, kMaxObjects)))
    fail("presetManager:: error while creating preset: this object does not exist!");
  // An entry fits one channel record, as the editor sent it.
  const std::string text(entry.substr(0, kChannelRecordSize - 1));
  std::lock_guard hold(list->lock);
  list->places.push_back(text);
}

bool PresetManager::kin(float value, int port) {
  // The deletion notice of object 1 arrives at port 1: it is told from the editor's request by
  // object 1 being gone already (the engine takes an object out before it sends the notice).
  const bool notice =
      floatToBits(value) == floatToBits(kDeletionNotice) && (port != 1 || !host_.objectExists(1));
  // In a notice the port is the deleted object's id, so this test precedes the port tests;
  // otherwise a notice for object 7 would go on to recall.
  if (notice) {
    forget(port);
    return false;
  }
  if (port == 1) {
    editorUpdates().postReplacing(id_, -1.0f);
    return false;
  }
  recall(value);
  return false;
}

void PresetManager::forget(int deletedId) {
  for (Preset& p : presets_) {
    if (!p.list) continue;
    std::lock_guard hold(p.list->lock);
    for (std::string& entry : p.list->places)
      if (!entry.empty() && readIndex(entry, kMaxObjects) == deletedId) {
        // The entry is blanked, not erased: the others keep their positions, and the place still
        // counts towards the capacity.
        entry.clear();
        entry.shrink_to_fit();
      }
  }
}

void PresetManager::recall(float value) {
  // The negated comparison also refuses a NaN. What passes truncates to a valid index: 7.9 recalls
  // preset 7, while 255.5 is refused.
  if (!(value >= 0) || value > 255) fail("presetManager: there are no negative preset numbers.");
  const uint32_t now = host_.clock().nowMs();
  // Unsigned subtraction survives the wrap of the clock: from 4294967200 to 104 is 200 ms, so that
  // recall is dropped. A dropped recall does not restart the 400 ms, but one for a preset that
  // does not exist does, as the time is stored before that check.
  if (lastRecallMs_ && now - *lastRecallMs_ < 400) return;
  lastRecallMs_ = now;
  const int preset = int(value);
  const Preset& p = presets_[preset];
  if (!p.list) fail("presetManager: this preset does not exist.");
  lastPreset_ = preset;
  // The replay claims each entry's object on this thread's word, then claims this object again.
  host_.replayPreset(p.handle, int64_t(p.list->capacity), host_.claimant(id_), id_);
  editorUpdates().postReplacing(id_, float(preset));
}

namespace {
constexpr ObjectRow kRows[] = {
    {"presetManager", make<PresetManager>, kPresetManagerNode, kOffAudioInputsRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kPresetObjects{kRows, __FILE__};

}  // namespace vek
