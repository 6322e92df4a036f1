/*
 * Turns text commands from the editor into values that wait in each object until a poll through
 * kout takes them. Mouse and key events keep just the latest number per output, while the keyboard
 * and the chat queue theirs in small rings that drop the oldest entry on overflow. In both rings
 * equal read and write indices mean empty, so a full ring still has one unused slot. The chat also
 * works the other way: its kin posts arriving values to the editor update queue.
 */
#include "objects/editor_events.h"

#include <algorithm>
#include <array>

#include "engine/editor_update_queue.h"
#include "engine/numeric.h"

namespace vek {

namespace {

constexpr std::string_view kPosition[] = {"x", "y"};
constexpr std::string_view kPressed[] = {"value of the press"};
constexpr std::string_view kKeyCode[] = {"key code"};
// The rows here and in kEventHelp follow the order of EditorEventSource::Event, since the
// constructor indexes both with the enum's integer value.
constexpr Variant kEventVariants[] = {
    {{0, 0, 0, 2}, {{{}, {}, {}, kPosition}}},
    {{0, 0, 0, 1}, {{{}, {}, {}, kPressed}}},
    {{0, 0, 0, 1}, {{{}, {}, {}, kKeyCode}}},
    {{0, 0, 0, 1}, {{{}, {}, {}, kKeyCode}}},
};
constexpr std::string_view kEventHelp[] = {
    "mouseMoved: sends the mouse position in the editor: x on output 1, y on output 2.",
    "mousePressed: sends a value when the mouse is pressed in the editor.",
    "keyPressed: sends the key code of a key pressed in the editor.",
    "keyReleased: sends the key code of a key released in the editor.",
};

constexpr std::string_view kNoteOn[] = {"note-on message (packed MIDI)"};
constexpr Variant kKeyboard{{0, 0, 0, 1}, {{{}, {}, {}, kNoteOn}}};

// vekChat: 1 to 9 inputs and as many outputs.
constexpr std::string_view kChatIns[9] = {
    "value to the chat, index 0", "value to the chat, index 1", "value to the chat, index 2",
    "value to the chat, index 3", "value to the chat, index 4", "value to the chat, index 5",
    "value to the chat, index 6", "value to the chat, index 7", "value to the chat, index 8"};
constexpr std::string_view kChatOuts[9] = {
    "value from the chat, index 0", "value from the chat, index 1", "value from the chat, index 2",
    "value from the chat, index 3", "value from the chat, index 4", "value from the chat, index 5",
    "value from the chat, index 6", "value from the chat, index 7", "value from the chat, index 8"};
// Row i has i + 1 inputs and outputs, labelled by the first i + 1 entries of the name tables: row
// 2 gives three of each, with the indices 0 to 2.
constexpr std::array<Variant, 9> kChatVariants = [] {
  std::array<Variant, 9> all{};
  for (int i = 0; i < 9; ++i) {
    const auto n = std::size_t(i + 1);
    all[std::size_t(i)] = {{0, 0, int8_t(n), int8_t(n)}, {{{}, {}, {kChatIns, n}, {kChatOuts, n}}}};
  }
  return all;
}();

}  // namespace

EditorEventSource::EditorEventSource(Event event) : KitObject(kEventVariants[int(event)]) {
  useHelp(kEventHelp[int(event)]);
}

// Taking a number puts the empty mark back, so a second poll before the next command finds
// nothing.
bool EditorEventSource::kout(float* value, int port) {
  if (port < 0 || port >= controlOutCount || slots_[port] == kNothingNew) return false;
  *value = slots_[port];
  slots_[port] = kNothingNew;
  return true;
}

bool EditorEventSource::command(std::string_view text, TextOut&) {
  if (text.empty() || text[0] != ' ') return false;
  int slot = 0;
  std::size_t at = 0;
  // " 120 45" puts 120 in slot 0 and 45 in slot 1 and leaves slot 2 as it was; a fourth number is
  // ignored. A number not yet polled is overwritten.
  while (slot < 3) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    // For the last number find returns npos, which min turns into the end of the text.
    std::size_t end = std::min(text.find(' ', at), text.size());
    slots_[slot++] = float(readNumber(text.substr(at, end - at)));
    at = end;
  }
  return false;
}

KeyboardSource::KeyboardSource() : KitObject(kKeyboard) {
  useHelp(
      "keyboard: sends the editor's keyboard keys as note-on messages on channel 1 "
      "(velocity 100 for a press, 0 for a release).");
}

bool KeyboardSource::command(std::string_view text, TextOut&) {
  if (text == "_UP" || text == "_DWN") return false;  // no variants; not a key
  keys_[write_] = readInt32(text);
  write_ = (write_ + 1) % kRing;
  if (write_ == read_) read_ = (read_ + 1) % kRing;  // full: the oldest key gives way
  return false;
}

bool KeyboardSource::kout(float* value, int port) {
  if (port != 0 || read_ == write_) return false;
  // Widened before the sign is dropped, as the most negative 32-bit key has no positive 32-bit
  // counterpart.
  int64_t key = keys_[read_];
  read_ = (read_ + 1) % kRing;
  uint32_t note = uint32_t(std::min<int64_t>(key < 0 ? -key : key, 127));
  // Key 60 is sent as 0x643C90: status 0x90 in the lowest byte, then note 60 (0x3C), then velocity
  // 100 (0x64). Key -60 gives 0x003C90.
  uint32_t velocity = key >= 1 ? 100 : 0;
  *value = bitsToFloat(0x90u | note << 8 | velocity << 16);
  return true;
}

VekChat::VekChat(ObjectId id) : KitObject(kChatVariants), id_(id) {
  useHelp(
      "vekChat: values at input k go to the editor's chat with the index k - 1; values "
      "from the chat leave on the output they address. PAGE_UP/PAGE_DOWN: more or fewer "
      "ports.");
}

void VekChat::variantEntered(int) {
  std::fill(polled_ + controlOutCount, polled_ + kMaxPorts, false);
}

bool VekChat::kin(float value, int port) {
  editorUpdates().postPair(id_, value, float(port));
  return false;
}

bool VekChat::kout(float* value, int port) {
  if (port < 0 || port >= kMaxPorts) return false;
  // Marked even when nothing is sent, because command keeps entries just for outputs marked here.
  polled_[port] = true;
  // An entry for an output removed since it was written would block the ring for good.
  while (!empty() && entries_[read_].output >= controlOutCount)
    read_ = (read_ + 1) % kRing;
  // Arrival order holds across outputs: an entry for output 3 at the head keeps a later one for
  // output 0 waiting until output 3 is polled.
  if (empty() || entries_[read_].output != port) return false;
  *value = bitsToFloat(entries_[read_].bits);
  read_ = (read_ + 1) % kRing;
  return true;
}

bool VekChat::command(std::string_view text, TextOut&) {
  if (!text.empty() && text[0] == '_') {
    stepVariant(text);
    return false;
  }
  std::size_t end = 0;
  uint32_t bits = uint32_t(readInt32(text, &end));
  // Both fields are float bit patterns written as integers, the second read from where the first
  // stopped: "1065353216 0" is the value 1.0 for output 0.
  float index = bitsToFloat(uint32_t(readInt32(text.substr(end))));
  // Tested before the cast, since converting a float outside the range of int is undefined.
  if (!inRange(index, kMaxPorts)) return false;
  int output = int(index);
  entries_[write_] = {bits, output};
  // Until the engine polls an output (it has a wire and exists), the next entry overwrites this.
  if (!polled_[output]) return false;
  write_ = (write_ + 1) % kRing;
  if (write_ == read_) read_ = (read_ + 1) % kRing;  // full: the oldest entry gives way
  return false;
}

}  // namespace vek
