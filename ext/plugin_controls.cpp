/*
 * Applies a ControlLayout's rules to control values and converts parameters to and from the "set"
 * text. It holds no effect state: the selection belongs to the caller, and values pass through
 * callbacks.
 */
#include "ext/plugin_controls.h"

#include <cstdio>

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
  // With indexed inputs and selected 12, a value at port 1 sets parameter 12; otherwise port 3
  // means parameter 3.
  parameter = layout.indexed ? (port == 1 ? selected : -1) : port;
  if (parameter < 0 || parameter >= count) return ControlAction::none;
  const ParameterRule& rule = layout.parameters[std::size_t(parameter)];
  // Written as a negated range test so that NaN is refused too.
  if (!(value >= rule.low && value <= rule.high)) fail(rule.refusal.c_str());
  return ControlAction::setParameter;
}

namespace {
constexpr std::size_t kSetWordsEnd = 2040;
constexpr std::size_t kDumpLength = 2035;
}  // namespace

void forEachSetValue(std::string_view text, int count, const std::function<void(int, float)>& set) {
  // Starts at -1 to pass over the command word: "set 0.5 1" calls set(0, 0.5) and set(1, 1).
  int word = -1;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ')
      ++at;
    if (at >= text.size() || at > kSetWordsEnd) break;
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (word >= 0 && word < count) set(word, float(readNumber(text.substr(at, end - at))));
    ++word;
    at = end;
  }
}

std::string parameterDump(int count, const std::function<float(int)>& value) {
  std::string dump = "set";
  // The length is tested before appending, so a 2035-character dump gains one more number. Its
  // word begins at 2036, still within kSetWordsEnd.
  for (int k = 0; k < count && dump.size() <= kDumpLength; ++k) {
    char number[32];
    std::snprintf(number, sizeof number, " %.6g", double(value(k)));
    dump += number;
  }
  return dump;
}

}  // namespace vek
