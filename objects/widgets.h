#pragma once
// The engine side of the editor's widgets: the editor draws the box, the object holds its value,
// passes values arriving on wires on, and reports them back through the editor update queue.
// One class serves button, numberField, fader, horizontalFader, checkBox, comment and constant.
#include <string_view>

#include "engine/node_record.h"
#include "kit/object_kit.h"

namespace vek {

class WidgetValue final : public KitObject {
 public:
  // A constant ignores values from wires: it only sends its own value again.
  enum class Kind { Variable, Constant };
  static constexpr int kWireInput = 0;
  // "_kin=" delivers the editor's value here; no wire can reach this position.
  static constexpr int kEditorInput = 1;

  WidgetValue(ObjectId id, Kind kind);

  // Control thread (wires) or command thread ("_kin=", "_kon=").
  bool kin(float value, int port) override;
  // Control thread: the value goes out once per arrival.
  bool kout(float* value, int port) override;

 protected:
  // Command thread: the editor's widget protocol ("A", "U", "D", "get", "R", "P").
  bool command(std::string_view text, TextOut& reply) override;

 private:
  float value_ = 0;
  bool pending_ = false;
  bool echo_ = false;  // the editor's widget follows values from wires
  const bool constant_;
  const ObjectId id_;
};

// Marks a patch that the editor starts processing on loading; the engine does nothing with it.
class AutoStart final : public KitObject {
 public:
  AutoStart();
};

}  // namespace vek
