#pragma once
// Periodic sources that read no table: the recursive sine (sinus), the band-limited pulse
// (buzz) and the phase ramps (kphasor, aphasor).
//
// Threads: the setters run on the command thread; kin on the command or control thread, or on
// the audio thread (a value sent from inside a block: every input here only stores and
// computes); process on the audio thread. The engine never runs two of them on one object at
// the same time.
#include <cstdint>

#include "kit/object_kit.h"

namespace vek {

// Sine from the second-order recursion y = 2 cos(w) y1 - y2, in double precision.
class Sinus final : public RatedObject {
 public:
  Sinus();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }

 protected:
  void rateChanged() override { retune(); }

 private:
  void retune();

  double frequency_ = 440;
  double twoCos_ = 0;
  double y1_ = 0;
  double y2_ = 0;
};

// Band-limited pulse: scale * sum over m < n of rolloff^m cos(2 pi (k + m) phase), harmonics k
// from the lowest one up. The sum is evaluated in closed form, so its cost does not depend on
// the number of harmonics.
class Buzz final : public RatedObject {
 public:
  Buzz();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

  // The harmonics setting, automatic values included.
  double harmonics() const { return harmonics_; }

 private:
  // The sum rewritten for evaluation: a non-negative ratio rho <= 1 with harmonics k .. k+n-1,
  // a phase offset and a sign (negative and large rolloffs are mapped onto it), and the scale.
  struct Shape {
    bool silent = false;
    double sign = 1, phaseShift = 0;
    double rho = 0, rhoN = 0, rhoN1 = 0;
    double k = 0, kn = 0;  // lowest harmonic, and lowest plus count
    double scale = 1;
    double singular = 0;  // below this denominator the value is its limit, sign
  };
  void reshape();
  void run(const float* frequency, float* out, int from, int to);

  double harmonics_ = 10;
  double lowest_ = 0;
  double rolloff_ = 0.6;
  double phase_ = 0;
  bool firstBlock_ = true;
  Shape shape_;
};

// Phase ramp in [0, 1). kphasor steps once per trigger by one block's worth of phase, aphasor
// once per sample. The first output is 0.
class Phasor : public RatedObject {
 public:
  void setbuffersize(int n) override;

 protected:
  // `refusal`: the text for a negative frequency; `perBlock`: one step is a block.
  Phasor(const char* refusal, bool perBlock, const Variant& variant)
      : RatedObject(variant), refusal_(refusal), perBlock_(perBlock) {}
  bool setFrequency(float value);  // false: refused on the audio thread
  void rateChanged() override { retune(); }
  void retune();
  float advance() {
    started_ = true;
    phase_ += increment_;
    if (phase_ >= 1) phase_ -= 1;
    return phase_;
  }

  float frequency_ = 1;
  float increment_ = 0;
  float phase_ = 0;
  bool started_ = false;

 private:
  const char* refusal_;
  bool perBlock_;
};

class KPhasor final : public Phasor {
 public:
  KPhasor();
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = phase_;
    return true;
  }
};

class APhasor final : public Phasor {
 public:
  APhasor();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
};

}  // namespace vek
