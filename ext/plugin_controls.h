#pragma once
// How the control inputs of a foreign effect (VST 2 or LV2) take values: either one input per
// parameter, or a parameter-number input and a value input; an instrument has a note input
// after them. The rules are data, so that the effect's stand-in in the engine, when the effect
// runs in a process of its own, refuses exactly the values the effect refuses, with its texts,
// without asking it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

struct ParameterRule {
  float low = 0, high = 1;
  std::string refusal;  // the failure text for a value outside low...high (or NaN)
};

struct ControlLayout {
  bool indexed = false;  // input 0 chooses the parameter, input 1 sets it
  int noteInput = -1;
  std::vector<ParameterRule> parameters;
  // The text for a parameter number that does not exist: prefix, the number, suffix.
  std::string missingPrefix, missingSuffix;
};

// What a control value at `port` does under `layout`: throws Failure with the effect's text
// for a value refused, else says whether it sets a parameter (which one in `parameter`),
// chooses one (then `selected` is updated) or is a MIDI message.
enum class ControlAction { none, setParameter, selectParameter, note };
ControlAction checkControl(const ControlLayout& layout, float value, int port, int& selected,
                           int& parameter);

// The text commands both effects share. "set v0 v1 ...": set(k, value) for every parameter k
// below `count` that has a word, in order (word 0 is "set" itself; words that begin past what a
// channel record holds are ignored). The "D" dump that "set" restores: "set" and each
// parameter's value(k), as far as a reply holds.
void forEachSetValue(std::string_view text, int count, const std::function<void(int, float)>& set);
std::string parameterDump(int count, const std::function<float(int)>& value);

}  // namespace vek
