#pragma once
// Recursive two-pole filters: the Butterworth family (lopass, hipass, bandpass, bandstop), the
// equaliser-cookbook filter (filt), the raw-coefficient biquad and the resonant state-variable
// cascade with automatic level compensation (filterQ).
//
// Most of them add kAntiDenormal to every input sample, so that their recursions never decay
// into denormal numbers. Coefficients are computed when inputs or the rate change, never per
// sample; states are kept in double precision.
//
// Threads: the setters run on the command thread; kin on the command or control thread, or on
// the audio thread (a value sent from inside a block: every input here only stores and
// computes); process on the audio thread. The engine never runs two of them on one object at
// the same time.
#include <cstdint>
#include <vector>

#include "engine/random15.h"
#include "kit/object_kit.h"

namespace vek {

inline constexpr float kAntiDenormal = 0.00003f;

// The Butterworth recursion y = a0 x + a1 x1 + a2 x2 - b1 y1 - b2 y2, its coefficients and the
// glide of its frequency (at most 2000 Hz per block).
class ButterworthCore {
 public:
  enum Kind { lowPass, highPass, bandPass, bandStop };
  explicit ButterworthCore(Kind kind) : kind_(kind) { recompute(); }

  // Refusals give the texts of the object's inputs (refuse(): false on the audio thread).
  bool setFrequency(float value);
  bool setBandwidth(float value);
  void setRate(int rate);
  // One block with the glide and kAntiDenormal; in place allowed.
  void runBlock(const float* in, float* out, int samples);
  // One control value, the frequency jumping to its target.
  float step(float x);
  void clear() { x1_ = x2_ = y1_ = y2_ = 0; }

  double frequency() const { return current_; }
  double bandwidth() const { return bandwidth_; }

 private:
  double limitedFrequency(double value) const;
  void limitBandwidth();
  void recompute();

  Kind kind_;
  double a0_ = 0, a1_ = 0, a2_ = 0, b1_ = 0, b2_ = 0;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
  double current_ = 6000, target_ = 6000, bandwidth_ = 1500;
  double rate_ = 44100;
  bool dirty_ = false;
  double rawFrequency_ = -1, rawBandwidth_ = -1;  // negative: never received
};

class Butterworth final : public RatedObject {
 public:
  explicit Butterworth(ButterworthCore::Kind kind);
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = value_;
    return true;
  }
  void process(float** in, float** out) override { core_.runBlock(in[0], out[0], blockSize); }
  bool computesAlone() const override { return true; }
  void reset() override { core_.clear(); }

  const ButterworthCore& core() const { return core_; }

 protected:
  void rateChanged() override { core_.setRate(sampleRate_); }

 private:
  ButterworthCore core_;
  bool band_;
  float value_ = 0;
};

// The audio-equaliser cookbook biquad in seven responses.
class Filt final : public RatedObject {
 public:
  Filt();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }
  void reset() override { x1_ = x2_ = y1_ = y2_ = 0; }

 protected:
  void rateChanged() override { dirty_ = true; }

 private:
  void recompute();

  double frequency_ = 4000, q_ = 16, gain_ = 0, slope_ = 0.03;
  int type_ = 0;
  double b0_ = 0, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
  bool dirty_ = true;
};

// Transposed direct form II with the coefficients as given.
class Biquad final : public KitObject {
 public:
  Biquad();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }
  void reset() override { s1_ = s2_ = 0; }

 private:
  double b0_ = 0, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  double s1_ = 0, s2_ = 0;
};

// Up to eight state-variable stages in series (low, high, band or notch). Its level follows
// the response: a probe, the same cascade fed with low-passed noise, measures the peak after
// each change of setting, and the output is scaled by 0.7 / peak.
class FilterQ final : public RatedObject {
 public:
  static constexpr int kMaxStages = 8;
  FilterQ();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setbuffersize(int n) override;
  void reset() override { cascade_.clear(0); }

  double gain() const { return gain_; }

 protected:
  void rateChanged() override;

 private:
  struct Cascade {
    struct Stage {
      double low = 0, band = 0, high = 0;
    };
    int stages = 2;
    int mode = 0;
    double f = 0;  // (pi / 2) x frequency / rate
    double q = 0;  // damping
    Stage stage[kMaxStages];
    void clear(int from) {
      for (int s = from; s < kMaxStages; ++s)
        stage[s] = {};
    }
    // kAntiDenormal added, then every active stage in turn; in place allowed.
    void run(const float* in, float* out, int samples);
    template <int kMode>
    void runStages(float* buffer, int samples);
  };
  void retune();
  void redamp();
  void restartMeasurement();
  void measure(bool counts);

  Cascade cascade_;
  double frequency_ = 6000, resonance_ = 8;
  double gain_ = 0.7;
  int64_t measured_ = 0;  // samples since the last change of setting
  // The probe: its own cascade with the same settings, noise and its low-pass.
  Cascade probe_;
  ButterworthCore noiseFilter_{ButterworthCore::lowPass};
  std::vector<float> noise_;
  Random15 random_;
  double peak_ = 1;
};

}  // namespace vek
