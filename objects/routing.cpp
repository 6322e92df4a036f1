/*
 * Routes control values and audio blocks by comparing a selector with a list of values, by
 * copying, or by holding a value until it is asked for. The variant tables are built at compile
 * time, and the variant in use fixes the port counts that the methods test. In the control
 * variants kin records what arrived and returns true when an output may have something to send;
 * kout then answers for one output at a time. In the audio variants of switch and gate, kin turns
 * the selector into a port index that process uses for whole blocks. Their text command either
 * steps to another variant or replaces the values compared with the selector.
 */
#include "objects/routing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "engine/failure.h"
#include "engine/node_record.h"
#include "engine/numeric.h"

namespace vek {

namespace {

// Reads numbers separated by blanks or commas into the first places of `values`; the places
// beyond the list keep their values. More numbers than places: fails with `tooMany` and
// changes nothing.
void readValueList(std::string_view text, std::span<float> values, const char* tooMany) {
  // The numbers are gathered here first, so a failure in the middle of the list, from one number
  // too many or from readNumber, comes before `values` has been touched.
  float read[kMaxPorts];
  std::size_t count = 0;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" ,", at)) != std::string_view::npos) {
    // The last number has no separator after it: the search then gives npos, which is cut to the
    // end of the text.
    std::size_t end = std::min(text.find_first_of(" ,", at), text.size());
    // Tested before the store, so `read` cannot overflow as long as `values` has no more than
    // kMaxPorts places.
    if (count == values.size()) fail(tooMany);
    read[count++] = float(readNumber(text.substr(at, end - at)));
    at = end;
  }
  // The text "5, 6" turns 0, 1, 2, 3 into 5, 6, 2, 3. A text of blanks alone copies nothing.
  std::copy(read, read + count, values.begin());
}

std::size_t blockBytes(int blockSize) {
  return std::size_t(blockSize) * sizeof(float);
}

void copyBlock(float* to, const float* from, int blockSize) {
  // memcpy is undefined for overlapping ranges, and an output may be the very buffer of its input.
  if (to != from) std::memcpy(to, from, blockBytes(blockSize));  // in place: already there
}

// The "_UP"/"_DWN" line of switch, gate and order: audio variants with 9 down to 2 of the
// ports that vary, then control variants with 2 up to 9. "_UP" walks toward control with 9,
// "_DWN" toward audio with 9. Objects start at control with 2.
enum LineMode { kControlMode, kAudioMode };
// Index of the control variant with 2 ports: steps 0 to 7 are audio, 8 to 15 control.
constexpr int kFirstControl = 8;

template <class Make>
constexpr std::array<Variant, 16> variantLine(Make make) {
  std::array<Variant, 16> line{};
  for (int step = 0; step < 16; ++step) {
    const bool audio = step < kFirstControl;
    // Step 0 is audio with 9 ports, step 7 audio with 2, step 8 control with 2 and step 15 control
    // with 9. Neighbours differ by one port, except in the middle, where the kind changes and the
    // count stays 2.
    line[std::size_t(step)] = make(audio, audio ? 9 - step : step - kFirstControl + 2);
    line[std::size_t(step)].mode = audio ? kAudioMode : kControlMode;
  }
  return line;
}

constexpr std::string_view kSignal[] = {"signal"};
constexpr std::string_view kSignals[] = {"1st signal", "2nd signal", "3rd signal",
                                         "4th signal", "5th signal", "6th signal",
                                         "7th signal", "8th signal", "9th signal"};
constexpr std::string_view kSelector[] = {"selector"};

// Control outputs: one per switch value, the last one the default whatever the count.
constexpr std::string_view kSwitchControlIns[] = {"selector (cold)", "value to route (hot)"};
constexpr std::string_view kSwitchDefault = "value, when no switch value matched";
struct SwitchOutputNames {
  std::string_view outs[9];
};
// One list per output count, because the default's name has to follow directly after the last
// switch value's: for 3 outputs the list is value 1, value 2, default. Places 0 and 1 stay empty,
// as the line has no variant with fewer than 2 outputs.
constexpr std::array<SwitchOutputNames, 10> kSwitchControlOuts = [] {
  constexpr std::string_view kMatched[8] = {"value, when switch value 1 equals the selector",
                                            "value, when switch value 2 does",
                                            "value, when switch value 3 does",
                                            "value, when switch value 4 does",
                                            "value, when switch value 5 does",
                                            "value, when switch value 6 does",
                                            "value, when switch value 7 does",
                                            "value, when switch value 8 does"};
  std::array<SwitchOutputNames, 10> all{};
  for (int n = 2; n <= 9; ++n) {
    for (int k = 0; k < n - 1; ++k)
      all[std::size_t(n)].outs[k] = kMatched[k];
    all[std::size_t(n)].outs[n - 1] = kSwitchDefault;
  }
  return all;
}();
// A variant takes the first n of these names, so the last one appears only with 9 outputs. With
// fewer, the highest output serves both its own switch value and the case without a match.
constexpr std::string_view kSwitchAudioOuts[9] = {
    "signal, when switch value 1 matches", "signal, when switch value 2 matches",
    "signal, when switch value 3 matches", "signal, when switch value 4 matches",
    "signal, when switch value 5 matches", "signal, when switch value 6 matches",
    "signal, when switch value 7 matches", "signal, when switch value 8 matches",
    "signal, when no switch value matches"};
constexpr auto kSwitchLine = variantLine([](bool audio, int n) {
  const auto count = std::size_t(n);
  if (audio)
    return Variant{{1, int8_t(n), 1, 0}, {{kSignal, {kSwitchAudioOuts, count}, kSelector}}};
  return Variant{{0, 0, 2, int8_t(n)},
                 {{{}, {}, kSwitchControlIns, {kSwitchControlOuts[count].outs, count}}}};
});

constexpr std::string_view kGateControlIns[9] = {
    "selector (cold)",
    "value, passed when the selector matched gate value 1",
    "value, passed when the selector matched gate value 2",
    "value, passed when the selector matched gate value 3",
    "value, passed when the selector matched gate value 4",
    "value, passed when the selector matched gate value 5",
    "value, passed when the selector matched gate value 6",
    "value, passed when the selector matched gate value 7",
    "value, passed when the selector matched gate value 8"};
constexpr std::string_view kGateOut[] = {"the last passed value"};
constexpr auto kGateLine = variantLine([](bool audio, int n) {
  const auto count = std::size_t(n);
  // Here the selector has a control input of its own, so all n signals can be gated. In the
  // control variant it takes the first of the n inputs, which leaves n - 1 for values.
  if (audio) return Variant{{int8_t(n), 1, 1, 0}, {{{kSignals, count}, kSignal, kSelector}}};
  return Variant{{0, 0, int8_t(n), 1}, {{{}, {}, {kGateControlIns, count}, kGateOut}}};
});

constexpr std::string_view kOrderIn[] = {"value (hot)"};
constexpr std::string_view kOrderOuts[9] = {"the value, 1st", "the value, 2nd", "the value, 3rd",
                                            "the value, 4th", "the value, 5th", "the value, 6th",
                                            "the value, 7th", "the value, 8th", "the value, 9th"};
constexpr std::string_view kOrderAudioOuts[9] = {
    "1st copy of the signal", "2nd copy of the signal", "3rd copy of the signal",
    "4th copy of the signal", "5th copy of the signal", "6th copy of the signal",
    "7th copy of the signal", "8th copy of the signal", "9th copy of the signal"};
constexpr auto kOrderLine = variantLine([](bool audio, int n) {
  const auto count = std::size_t(n);
  if (audio) return Variant{{1, int8_t(n), 0, 0}, {{kSignal, {kOrderAudioOuts, count}}}};
  return Variant{{0, 0, 1, int8_t(n)}, {{{}, {}, kOrderIn, {kOrderOuts, count}}}};
});

// float: 2 to 9 inputs, one output fewer.
constexpr std::string_view kFloatIns[9] = {
    "value (cold)",     "send on output 1", "send on output 2",
    "send on output 3", "send on output 4", "send on output 5",
    "send on output 6", "send on output 7", "send on output 8"};
constexpr std::string_view kFloatOuts[8] = {"the value", "the value", "the value", "the value",
                                            "the value", "the value", "the value", "the value"};
constexpr std::array<Variant, 8> kFloatVariants = [] {
  std::array<Variant, 8> all{};
  for (int i = 0; i < 8; ++i) {
    // Input 1 only stores and has no output of its own. The last variant, i = 7, uses all nine
    // input names and all eight output names.
    const auto n = std::size_t(i + 2);
    all[std::size_t(i)] = {{0, 0, int8_t(n), int8_t(n - 1)},
                           {{{}, {}, {kFloatIns, n}, {kFloatOuts, n - 1}}}};
  }
  return all;
}();

}  // namespace

// --- switch ----------------------------------------------------------------------------------

Switch::Switch() : KitObject(kSwitchLine, kFirstControl) {
  useHelp(
      "switch: input 1 selector, input 2 value; output k sends the value when switch "
      "value k equals the selector, the last output when none does. Text: the switch "
      "values. PAGE_DOWN: audio variant.");
}

void Switch::variantEntered(int) {
  // The choice depends on the number of outputs and is not kept up to date in control variants, so
  // it is made anew on entry.
  if (mode() == kAudioMode) chooseAudioOutput();
}

void Switch::chooseAudioOutput() {
  // With 9 outputs the highest has no switch value: it is only the default.
  audioOutput_ = audioOutCount - 1;
  // Searched from the top, so the highest match wins. With 3 outputs and switch values 4, 4, 9, a
  // selector of 4 gives index 1, 9 gives index 2, and 5 matches nothing and also gives 2. The
  // comparison is exact, without a tolerance.
  for (int k = std::min(audioOutCount, kValues) - 1; k >= 0; --k) {
    if (values_[k] == selector_) {
      audioOutput_ = k;
      return;
    }
  }
}

bool Switch::kin(float value, int port) {
  if (port == 0) {
    selector_ = value;
    if (mode() == kAudioMode) chooseAudioOutput();
    return false;
  }
  if (port != 1 || mode() == kAudioMode) return false;
  routed_ = value;
  // Cleared for each routed value; the kout calls that follow set it again when a switch value
  // matches.
  matched_ = false;
  return true;
}

// The outputs have to be asked from 0 upward, since the last one relies on what the earlier ones
// left in matched_. With 4 outputs, the starting values and selector 1, output 1 sends and output
// 3 stays quiet. With selector 7 none of the first three matches, as values_[7] has no output
// here, and output 3 sends. Equal switch values each send.
bool Switch::kout(float* value, int port) {
  int defaultOutput = controlOutCount - 1;
  if (port < 0 || port > defaultOutput) return false;
  if (port < defaultOutput) {
    if (values_[port] != selector_) return false;
    matched_ = true;
  } else if (matched_) {
    return false;
  }
  *value = routed_;
  return true;
}

void Switch::process(float** in, float** out) {
  // Control variants have no audio ports, and audioOutput_ may still hold an index from an earlier
  // audio variant.
  if (audioOutCount == 0) return;
  // Copy before silencing: the input may share its buffer with one of the outputs.
  copyBlock(out[audioOutput_], in[0], blockSize);
  for (int k = 0; k < audioOutCount; ++k)
    if (k != audioOutput_) std::memset(out[k], 0, blockBytes(blockSize));
}

bool Switch::command(std::string_view text, TextOut&) {
  if (stepVariant(text)) return false;
  readValueList(text, values_, "switch: can't have more than 8 switch value's.");
  // The stored selector is compared with the new values at once. The control variant needs no such
  // step, because kout reads the values directly.
  if (mode() == kAudioMode) chooseAudioOutput();
  return false;
}

// --- gate ------------------------------------------------------------------------------------

Gate::Gate() : KitObject(kGateLine, kFirstControl) {
  useHelp(
      "gate: input 1 selector; input k passes its value when the selector equals gate "
      "value k - 1. Text: the gate values. PAGE_DOWN: audio variant.");
}

bool Gate::kin(float value, int port) {
  if (port == 0) {
    // The first of several equal gate values wins. The position is kept and not the selector, so
    // gate values typed later count from the next selector on.
    const float* match = std::find(values_, values_ + kValues, value);
    open_ = match == values_ + kValues ? kClosed : int(match - values_);
    return false;
  }
  // The position found is also the port number: with the starting values, selector 2 opens port 2.
  // A position beyond the present inputs lets nothing through.
  if (mode() == kAudioMode || port != open_ || port >= controlInCount) return false;
  passed_ = value;
  return true;
}

bool Gate::kout(float* value, int port) {
  if (port != 0) return false;
  *value = passed_;
  return true;
}

void Gate::process(float** in, float** out) {
  if (audioOutCount == 0) return;
  // Position 0 is an ordinary input here, unlike in the control variant. No match, or a position
  // without an input, such as 5 with 3 inputs, gives silence.
  if (open_ >= 0 && open_ < audioInCount)
    copyBlock(out[0], in[open_], blockSize);
  else
    std::memset(out[0], 0, blockBytes(blockSize));
}

bool Gate::command(std::string_view text, TextOut&) {
  if (!stepVariant(text))
    readValueList(text, values_, "gate: can't have more than 9 switch value's.");
  return false;
}

// --- order -----------------------------------------------------------------------------------

Order::Order() : KitObject(kOrderLine, kFirstControl) {
  useHelp("order: sends its input on every output, output 1 first. PAGE_DOWN: audio variant.");
}

bool Order::kin(float value, int port) {
  if (port != 0 || mode() == kAudioMode) return false;
  value_ = value;
  return true;
}

bool Order::kout(float* value, int port) {
  // The value stays stored, so it can be read once for each output; the caller's order of asking
  // decides which output is served first.
  if (port < 0 || port >= controlOutCount) return false;
  *value = value_;
  return true;
}

void Order::process(float** in, float** out) {
  // An output that shares the input's buffer already holds the samples, and as all outputs get the
  // same data, the order of copying does not matter.
  for (int k = 0; k < audioOutCount; ++k)
    copyBlock(out[k], in[0], blockSize);
}


// --- float -----------------------------------------------------------------------------------

FloatHold::FloatHold() : KitObject(kFloatVariants) {
  useHelp(
      "float: input 1 stores a value; a value at input k sends it on output k - 1. "
      "PAGE_UP/PAGE_DOWN: more or fewer outputs.");
}

void FloatHold::variantEntered(int) {
  // A trigger still pending on an output that was taken away would otherwise fire when that output
  // came back. With 3 outputs left, flags 3 to 7 are cleared.
  std::fill(sends_ + controlOutCount, sends_ + kMaxOutputs, false);
}

bool FloatHold::kin(float value, int port) {
  if (port == 0) {
    value_ = value;
    return false;
  }
  // There is one output fewer than inputs, so port - 1 is a valid output after this test.
  if (port < 1 || port >= controlInCount) return false;
  // The arriving value itself is ignored: it only marks which output is to send the stored one.
  sends_[port - 1] = true;
  return true;
}

bool FloatHold::kout(float* value, int port) {
  if (port < 0 || port >= controlOutCount || !sends_[port]) return false;
  // One trigger sends once. The outputs that were not triggered find their flag false and stay
  // quiet.
  sends_[port] = false;
  *value = value_;
  return true;
}


}  // namespace vek
