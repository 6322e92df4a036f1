#pragma once
// Pitch conversions between cycles per second, MIDI note numbers, octave-fraction (oct) and
// pitch-class (pch) notation, and the process-wide reference tuning they share.
//
// Threads: kin and kout run on the command, control or audio thread (a pushed value), one at a
// time per object. The tuning is one atomic float that any thread reads; only settune writes it.
#include "kit/object_kit.h"

namespace vek {

// The frequency of the reference pitch (midi 69, oct 8.75, pch 8.09); 440 at start.
float globalTuning();
void setGlobalTuning(float hz);

// One conversion; the result kind and the source kind are in its name (cpsmidi: cps from midi).
struct PitchRule {
  float (*convert)(float x, float tuning);
  bool positiveOnly;    // refuses 0 as well: the conversion takes the input's logarithm
  const char* refusal;  // the text for an input out of range
  std::string_view help;
};

// The twelve conversions: a value at the input is converted at once and sent.
class PitchConversion final : public KitObject {
 public:
  explicit PitchConversion(const PitchRule& rule);
  // Throws the rule's text for a negative input (or NaN; or 0 where positiveOnly).
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = result_;
    return true;
  }

 private:
  const PitchRule& rule_;
  float result_ = 0;
};

// settune: a positive value becomes the global tuning; sends the tuning.
class SetTune final : public KitObject {
 public:
  SetTune();
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = globalTuning();
    return true;
  }
};

// gettune: any value makes it send the global tuning.
class GetTune final : public KitObject {
 public:
  GetTune();
  bool kin(float, int) override { return true; }
  bool kout(float* value, int) override {
    *value = globalTuning();
    return true;
  }
};

// The conversion of each name, for tests: null for other names.
const PitchRule* pitchRule(std::string_view name);

}  // namespace vek
