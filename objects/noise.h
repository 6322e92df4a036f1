#pragma once
// Random-value generators: uniform, linear, exponential and Gaussian values and Poisson event
// trains, each at control rate (the i and k names, alike here: a new value per trigger) and at
// audio rate (a names). Every draw comes from the engine's process-wide 15-bit source, so a run
// repeats the sequences of the previous one; the source is atomic, so the audio thread and the
// control thread may draw at the same time.
//
// The logarithm, square root and cosine of the formulas only ever see the 32768 possible draws:
// they are tables built once, so process() calls no transcendental function. A draw of 0, whose
// logarithm is minus infinity, is read as the smallest positive draw (1/32767).
//
// Threads: kin and kout run on the command or control thread (or the audio thread, for a value
// pushed from another object's process: every input here only stores and computes, so all of
// them may be driven that way); process runs on the audio thread. The engine never runs two of
// them on one object at the same time.
#include <cstdint>

#include "kit/object_kit.h"

namespace vek {

// What the formulas need of a draw r in 0 ... 32767, u = r * 3.051851e-5.
struct NoiseDraw {
  static float uniform(int r) { return float(r) * 3.051851e-5f; }
  // -ln u, never negative or infinite.
  static float negLog(int r);
  // sqrt(-2 ln u) and cos(2 pi u), the two factors of Box-Muller.
  static float gaussRadius(int r);
  static float cycleCos(int r);
  static int next();
};

// Steps of a Poisson event train until its next event: floor(1 - ln(u) * mean * rate), at least
// 1 (so that a negative or zero mean gives an event at every step instead of none ever again)
// and saturated where the product overflows.
int64_t poissonCountdown(int r, double mean, double rate);

// irand, krand: a uniform value in [-amplitude, amplitude] for each amplitude.
class KRand final : public KitObject {
 public:
  explicit KRand(bool initRate);
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  float value_ = 0;
  bool fresh_ = false;
};

// arand: the amplitude sample by sample.
class ARand final : public KitObject {
 public:
  ARand();
  void process(float** in, float** out) override;
};

// ilinrand, klinrand: a + (b - a) w with w = min(u1, u2), a density falling linearly from a to b.
class KLinRand final : public KitObject {
 public:
  explicit KLinRand(bool initRate);
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  float low_ = -1, high_ = 1;
  float value_ = 0;
  bool fresh_ = false;
};

class ALinRand final : public KitObject {
 public:
  ALinRand();
  void process(float** in, float** out) override;
};

// iexprand, kexprand: -ln(u) * mean for each mean above 0.
class KExpRand final : public KitObject {
 public:
  explicit KExpRand(bool initRate);
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  const char* refusal_;
  float value_ = 0;
  bool fresh_ = false;
};

// aexprand: 0 where the mean is not above 0.
class AExpRand final : public KitObject {
 public:
  AExpRand();
  void process(float** in, float** out) override;
};

// igaussrand, kgaussrand: mean + sqrt(variance) sqrt(-2 ln u1) cos(2 pi u2).
class KGaussRand final : public KitObject {
 public:
  explicit KGaussRand(bool initRate);
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  const char* refusal_;
  float mean_ = 1, deviation_ = 1;
  float value_ = 0;
  bool fresh_ = false;
};

// agaussrand: 0 where the variance is not above 0.
class AGaussRand final : public KitObject {
 public:
  AGaussRand();
  void process(float** in, float** out) override;
};

// kpoissonrand: each arriving mean time advances the event train by one control period and
// sends 1 at an event, else 0. No countdown is drawn before the first mean time arrives.
class KPoissonRand final : public KitObject {
 public:
  KPoissonRand();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void setbuffersize(int n) override;
  void setsamplerate(int rate) override;

 private:
  void redraw();

  double mean_ = 0;
  int64_t countdown_ = 1;
  int sampleRate_ = 44100;
  bool hasMean_ = false;
  bool pending_ = false;
  bool event_ = false;
};

// apoissonrand: one step per sample (audio variant) or per arriving mean time (control
// variant), at the sample rate. "_DWN" enters the control variant, "_UP" the audio one.
class APoissonRand final : public KitObject {
 public:
  APoissonRand();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;
  void setsamplerate(int rate) override;

 private:
  double mean_ = 0;
  int64_t countdown_ = 1;
  int sampleRate_ = 44100;
  bool started_ = false;
  bool pending_ = false;
  bool event_ = false;
};

}  // namespace vek
