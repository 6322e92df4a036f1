#pragma once
// Periodic and table-playing sources: table oscillators (oscil, koscil), sample players
// (loscil, doscil), the recursive sine (sinus), the band-limited pulse (buzz), the plucked
// string (pluck) and the phase ramps (kphasor, aphasor).
//
// Threads: kin, command and the setters run on the command or control thread; process runs on
// the audio thread. The engine never runs two of them on one object at the same time. Table
// inputs take and drop tables in kin only, so no table is released on the audio thread.
#include <cstdint>
#include <vector>

#include "engine/object_base.h"
#include "objects/interpolated_read.h"
#include "tables/table_registry.h"

namespace vek {

// Sample rate and its reciprocal, as every oscillator keeps them.
class RatedObject : public ObjectBase {
 public:
  void setsamplerate(int rate) override;

 protected:
  // Called after a change of the rate.
  virtual void rateChanged() {}

  int sampleRate_ = 44100;
  float invRate_ = 1.0f / 44100;
};

// A table input and the interpolated read of its table.
class TableReader : public RatedObject {
 public:
  void setinterqual(int quality) override { read_.setQuality(quality); }

 protected:
  TableInput table_;
  InterpolatedRead read_;
};

// Table oscillator with a loop count. Audio variant: frequency signal in, signal out; control
// variant: each frequency value is one sample step and sends the value read.
class Oscil final : public TableReader {
 public:
  Oscil();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;
  void reset() override { position_ = 0; }

  float position() const { return position_; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;
  void describePort(TextOut& out, int kind, int index) override;

 private:
  bool finished() const { return double(loopCount_) == double(loops_); }
  float step(float frequency);
  template <class Read>
  void run(const Read& read, const float* frequency, float* out, const float* data, int32_t length);
  void setVariant(bool audio);

  bool audio_ = true;
  float position_ = 0;
  float loops_ = -1;
  int64_t loopCount_ = 0;
  float value_ = 0;
};

// Control-rate table oscillator: each trigger sends the value at the position and advances it by
// one block's worth of time.
class KOscil final : public TableReader {
 public:
  KOscil() { setPorts(0, 0, 4, 1); }
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = value_;
    return true;
  }
  void reset() override { position_ = 0; }

 protected:
  void describePort(TextOut& out, int kind, int index) override;

 private:
  // Caller holds the table's guard; `data` has `n` > 0 samples.
  float step(const float* data, int32_t n);

  float frequency_ = 0;
  float loops_ = -1;
  int64_t loopCount_ = 0;
  float position_ = 0;
  float value_ = 0;
};

// Looping sample player with loop points and a base frequency.
class LOscil final : public TableReader {
 public:
  LOscil() { setPorts(1, 1, 6, 0); }
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void reset() override { position_ = 0; }

  float loopStart() const { return loopStart_; }
  float loopEnd() const { return loopEnd_; }

 protected:
  void describePort(TextOut& out, int kind, int index) override;

 private:
  void takeTable(float value);
  template <bool kLooping, class Read>
  void run(const Read& read, const float* frequency, float* out, const float* data, int32_t length,
           float speed);

  float reciprocalBase_ = 0;  // 0: not known (then the player holds still)
  float loopStart_ = 0;
  float loopEnd_ = 0;
  bool looping_ = true;
  float position_ = 0;
};

// One-shot sample player: silent until triggered, then plays the table once.
class DOscil final : public TableReader {
 public:
  DOscil() { setPorts(0, 1, 2, 0); }
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

 protected:
  void describePort(TextOut& out, int kind, int index) override;

 private:
  template <class Read>
  int run(const Read& read, float* out, const float* data, int32_t length, float speed);

  float position_ = 0;
};

// Sine from the second-order recursion y = 2 cos(w) y1 - y2, in double precision.
class Sinus final : public RatedObject {
 public:
  Sinus();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

 protected:
  void rateChanged() override { retune(); }
  void describePort(TextOut& out, int kind, int index) override;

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

 protected:
  void describePort(TextOut& out, int kind, int index) override;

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

// Plucked string: a buffer loaded from a table, smoothed every few samples and read around by a
// phase.
class Pluck final : public TableReader {
 public:
  static constexpr int32_t kMaxLength = 1 << 20;

  Pluck() { setPorts(1, 1, 4, 0); }
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

  int32_t length() const { return length_; }
  const std::vector<float>& buffer() const { return buffer_; }

 protected:
  void describePort(TextOut& out, int kind, int index) override;

 private:
  void setLength(float value);
  void renew();
  void load(bool add);
  void smooth();
  template <class Read>
  void run(const Read& read, const float* frequency, float* out);

  int32_t length_ = 0;
  std::vector<float> buffer_, spare_;
  float attenuation_ = 0.2f;
  int64_t smoothEvery_ = 6000;
  int64_t smoothCount_ = 0;
  double phase_ = 0;
};

// Phase ramp in [0, 1). kphasor steps once per trigger by one block's worth of phase, aphasor
// once per sample. The first output is 0.
class Phasor : public RatedObject {
 public:
  void setbuffersize(int n) override;

 protected:
  // `refusal`: the text for a negative frequency; `perBlock`: one step is a block.
  Phasor(const char* refusal, bool perBlock) : refusal_(refusal), perBlock_(perBlock) {}
  void setFrequency(float value);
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

 protected:
  void describePort(TextOut& out, int kind, int index) override;
};

class APhasor final : public Phasor {
 public:
  APhasor();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

 protected:
  void describePort(TextOut& out, int kind, int index) override;
};

}  // namespace vek
