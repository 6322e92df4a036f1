#include "objects/routing.h"

#include <algorithm>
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
  float read[kMaxPorts];
  std::size_t count = 0;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" ,", at)) != std::string_view::npos) {
    std::size_t end = std::min(text.find_first_of(" ,", at), text.size());
    if (count == values.size()) fail(tooMany);
    read[count++] = float(readNumber(text.substr(at, end - at)));
    at = end;
  }
  std::copy(read, read + count, values.begin());
}

std::size_t blockBytes(int blockSize) {
  return std::size_t(blockSize) * sizeof(float);
}

void copyBlock(float* to, const float* from, int blockSize) {
  if (to != from) std::memcpy(to, from, blockBytes(blockSize));  // in place: already there
}

}  // namespace

bool VariantLine::step(std::string_view text) {
  if (text == "_UP")
    step_ = std::min(step_ + 1, kLastStep);
  else if (text == "_DWN")
    step_ = std::max(step_ - 1, 0);
  else
    return false;
  return true;
}

// --- switch ----------------------------------------------------------------------------------

void Switch::applyVariant() {
  if (line_.audio()) {
    setPorts(1, line_.ports(), 1, 0);
    chooseAudioOutput();
  } else {
    setPorts(0, 0, 2, line_.ports());
  }
}

void Switch::chooseAudioOutput() {
  // With 9 outputs the highest has no switch value: it is only the default.
  audioOutput_ = audioOutCount - 1;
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
    if (line_.audio()) chooseAudioOutput();
    return false;
  }
  if (port != 1 || line_.audio()) return false;
  routed_ = value;
  matched_ = false;
  return true;
}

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
  if (audioOutCount == 0) return;
  // Copy before silencing: the input may share its buffer with one of the outputs.
  copyBlock(out[audioOutput_], in[0], blockSize);
  for (int k = 0; k < audioOutCount; ++k)
    if (k != audioOutput_) std::memset(out[k], 0, blockBytes(blockSize));
}

bool Switch::command(std::string_view text, TextOut&) {
  if (line_.step(text)) {
    applyVariant();
    return false;
  }
  readValueList(text, values_, "switch: can't have more than 8 switch value's.");
  if (line_.audio()) chooseAudioOutput();
  return false;
}

void Switch::describe(TextOut& out) {
  out.append(
      "switch: input 1 selector, input 2 value; output k sends the value when switch "
      "value k equals the selector, the last output when none does. Text: the switch "
      "values. PAGE_DOWN: audio variant.");
}

// --- gate ------------------------------------------------------------------------------------

void Gate::applyVariant() {
  if (line_.audio())
    setPorts(line_.ports(), 1, 1, 0);
  else
    setPorts(0, 0, line_.ports(), 1);
}

bool Gate::kin(float value, int port) {
  if (port == 0) {
    const float* match = std::find(values_, values_ + kValues, value);
    open_ = match == values_ + kValues ? kClosed : int(match - values_);
    return false;
  }
  if (line_.audio() || port != open_ || port >= controlInCount) return false;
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
  if (open_ >= 0 && open_ < audioInCount)
    copyBlock(out[0], in[open_], blockSize);
  else
    std::memset(out[0], 0, blockBytes(blockSize));
}

bool Gate::command(std::string_view text, TextOut&) {
  if (line_.step(text))
    applyVariant();
  else
    readValueList(text, values_, "gate: can't have more than 9 switch value's.");
  return false;
}

void Gate::describe(TextOut& out) {
  out.append(
      "gate: input 1 selector; input k passes its value when the selector equals gate "
      "value k - 1. Text: the gate values. PAGE_DOWN: audio variant.");
}

// --- order -----------------------------------------------------------------------------------

void Order::applyVariant() {
  if (line_.audio())
    setPorts(1, line_.ports(), 0, 0);
  else
    setPorts(0, 0, 1, line_.ports());
}

bool Order::kin(float value, int port) {
  if (port != 0 || line_.audio()) return false;
  value_ = value;
  return true;
}

bool Order::kout(float* value, int port) {
  if (port < 0 || port >= controlOutCount) return false;
  *value = value_;
  return true;
}

void Order::process(float** in, float** out) {
  for (int k = 0; k < audioOutCount; ++k)
    copyBlock(out[k], in[0], blockSize);
}

bool Order::command(std::string_view text, TextOut&) {
  if (line_.step(text)) applyVariant();
  return false;
}

void Order::describe(TextOut& out) {
  out.append(
      "order: sends its input on every output, output 1 first. PAGE_DOWN: audio "
      "variant.");
}

// --- float -----------------------------------------------------------------------------------

void FloatHold::setInputs(int inputs) {
  setPorts(0, 0, inputs, inputs - 1);
  std::fill(sends_ + controlOutCount, sends_ + kMaxOutputs, false);
}

bool FloatHold::kin(float value, int port) {
  if (port == 0) {
    value_ = value;
    return false;
  }
  if (port < 1 || port >= controlInCount) return false;
  sends_[port - 1] = true;
  return true;
}

bool FloatHold::kout(float* value, int port) {
  if (port < 0 || port >= controlOutCount || !sends_[port]) return false;
  sends_[port] = false;
  *value = value_;
  return true;
}

bool FloatHold::command(std::string_view text, TextOut&) {
  if (text == "_UP") setInputs(std::min(controlInCount + 1, kMaxOutputs + 1));
  if (text == "_DWN") setInputs(std::max(controlInCount - 1, 2));
  return false;
}

void FloatHold::describe(TextOut& out) {
  out.append(
      "float: input 1 stores a value; a value at input k sends it on output k - 1. "
      "PAGE_UP/PAGE_DOWN: more or fewer outputs.");
}

}  // namespace vek
