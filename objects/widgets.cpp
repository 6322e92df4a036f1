/*
 * Holds a widget's value and passes it between the editor, the wires and the output. An arrival in
 * kin marks the value pending; kout sends it and clears the mark, so two arrivals before one poll
 * go out as one, with the later value. Text commands read or set the same value and switch the
 * echo that reports wire values to the editor.
 */
#include "objects/widgets.h"

#include "engine/editor_update_queue.h"
#include "engine/numeric.h"

namespace vek {

namespace {
constexpr std::string_view kSetAndSend[] = {"set and send"};
constexpr std::string_view kSendAgain[] = {"any value: send the value"};
constexpr std::string_view kValueOut[] = {"value"};
constexpr Variant kVariable{{0, 0, 1, 1}, {{{}, {}, kSetAndSend, kValueOut}}};
constexpr Variant kConstant{{0, 0, 1, 1}, {{{}, {}, kSendAgain, kValueOut}}};
constexpr Variant kNoPorts{};
}  // namespace

WidgetValue::WidgetValue(ObjectId id, Kind kind)
    : KitObject(kind == Kind::Constant ? kConstant : kVariable),
      constant_(kind == Kind::Constant),
      id_(id) {
  useHelp(constant_ ? "constant: sends its value whenever any value arrives; the editor sets it."
                    : "widget value: holds the editor's widget value and sends it on; values "
                      "from wires set it and are sent on.");
}

bool WidgetValue::kin(float value, int port) {
  if (port == kEditorInput) {
    value_ = value;  // the editor sets a constant too, and needs no echo of its own value
    pending_ = true;
    return true;
  }
  if (port != kWireInput) return false;
  pending_ = true;
  // The arrival has already been marked pending, so a constant sends its own value again and the
  // arriving one is dropped.
  if (constant_) return true;
  value_ = value;
  if (echo_) editorUpdates().postReplacing(id_, value_);
  return true;
}

bool WidgetValue::kout(float* value, int port) {
  if (port != 0 || !pending_) return false;
  pending_ = false;
  *value = value_;
  return true;
}

bool WidgetValue::command(std::string_view text, TextOut& reply) {
  if (text == "get") {
    reply.printf("%f", double(value_));
    return true;
  }
  if (text.empty()) return false;
  switch (text[0]) {
    case 'A':
      echo_ = true;
      reply.printf("%f", double(value_));
      return true;
    case 'U':
      echo_ = false;
      return false;
    case 'D':
      reply.printf("%f", double(value_));
      return true;
    case 'R':
      // Not marked pending, so this alone sends nothing.
      value_ = float(readNumber(text.substr(1)));
      return false;
    case 'P':  // an exact bit pattern, as preset recall restores it
      // The integer carries the float's bits, so no decimal rounding occurs: 1065353216
      // (0x3F800000) gives 1.0. Unlike a wire value, it is posted to the editor even with the echo
      // off.
      value_ = bitsToFloat(uint32_t(readInt32(text.substr(1))));
      pending_ = true;
      editorUpdates().postReplacing(id_, value_);
      return false;
    default:
      return false;
  }
}

AutoStart::AutoStart() : KitObject(kNoPorts) {
  useHelp("autoStart: the editor starts processing when it loads a patch holding this object.");
}

}  // namespace vek
