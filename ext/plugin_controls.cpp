#include "ext/plugin_controls.h"

#include "engine/failure.h"
#include "engine/numeric.h"

namespace vek {

ControlAction checkControl(const ControlLayout& layout, float value, int port, int& selected,
                           int& parameter) {
  const int count = int(layout.parameters.size());
  if (port == layout.noteInput) return ControlAction::note;
  if (layout.indexed && port == 0) {
    if (!inRange(value, count))
      fail((layout.missingPrefix + std::to_string(saturatingInt(value)) + layout.missingSuffix)
               .c_str());
    selected = saturatingInt(value);
    return ControlAction::selectParameter;
  }
  parameter = layout.indexed ? (port == 1 ? selected : -1) : port;
  if (parameter < 0 || parameter >= count) return ControlAction::none;
  const ParameterRule& rule = layout.parameters[std::size_t(parameter)];
  if (!(value >= rule.low && value <= rule.high)) fail(rule.refusal.c_str());
  return ControlAction::setParameter;
}

}  // namespace vek
