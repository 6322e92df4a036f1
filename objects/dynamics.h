#pragma once
// Level measurement and gain: rms (the level as a control value once per block), gain (scales to
// a target level), balance (follows a reference signal's level) and compressor (a look-ahead
// compressor and gate driven by a side chain's level in dB).
//
// Threads: the setters run on the command thread; kin on the command or control thread, or on
// the audio thread (a value sent from inside a block, by rms for one); process on the audio
// thread. The engine never runs two of them on one object at the same time. Windows and
// look-ahead lines are GrowableBuffers: a longer one asked for on the audio thread is used from
// the next block after the control thread prepared it, the length in hand meanwhile; nothing
// here allocates or frees on the audio thread.
#include <cstdint>
#include <memory>

#include "engine/audio_memory.h"
#include "engine/object_registry.h"
#include "kit/object_kit.h"

namespace vek {

// A ring of the last N samples and the sum of their squares, kept as samples arrive and summed
// afresh at each wrap, so that a long window costs no more per block than a short one and the
// running sum never drifts. N = 0 is a window that measures nothing (level 0).
class LevelWindow {
 public:
  // Windows beyond this many samples are refused as if memory had run out.
  static constexpr int64_t kMaxSamples = int64_t(1) << 24;

  // A window of `n` samples, each `fill`. Returns false (keeping the old window) when the
  // memory is not there or n is over the cap. On the audio thread a window longer than the
  // memory in hand is as long as that memory until the longer one arrives.
  bool replace(int64_t n, float fill = 0);
  void fill(float value);
  void write(const float* x, int count);
  double level() const;
  int64_t length() const { return length_; }

 private:
  void sum();
  // The wanted length, as far as the memory in hand goes, filled anew.
  void apply();

  GrowableBuffer<float> samples_;
  int64_t length_ = 0;
  int64_t wanted_ = 0;
  float fill_ = 0;
  int64_t position_ = 0;
  double squares_ = 0;
};

// rms: sends sqrt(mean of the squares over the window) once per block with pushControl.
class Rms final : public RatedObject {
 public:
  explicit Rms(const ObjectContext& context);
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setbuffersize(int n) override;
  void setsamplerate(int rate) override;
  void reset() override { window_.fill(0); }

 private:
  ObjectHost& host_;
  ObjectId id_;
  LevelWindow window_;
  bool followsBlock_ = true;
};

// gain: input times target / level, the level measured as rms measures it (0 when either is 0).
class Gain final : public RatedObject {
 public:
  Gain();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setbuffersize(int n) override;
  void setsamplerate(int rate) override;
  // Fills the window with the target, so that the first blocks pass at unit gain.
  void reset() override { window_.fill(target_); }

 private:
  void setUp(int64_t n);

  LevelWindow window_;
  float target_ = 0.707f;
  bool followsBlock_ = true;
};

// balance: the signal times the ratio of the reference's level to its own, measured once per
// window and glided to within a block.
class Balance final : public KitObject {
 public:
  Balance();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setbuffersize(int n) override;
  void setsamplerate(int rate) override { sampleRate_ = float(rate); }
  void reset() override;

 private:
  bool replaceWindows(int64_t n);
  void applyLength();
  void measure();
  float* signal() const { return windows_.data(); }
  float* reference() const { return windows_.data() + length_; }

  GrowableBuffer<float> windows_;  // the signal's window, then the reference's
  int64_t length_ = 0;
  int64_t wanted_ = 0;
  int64_t position_ = 0;
  float sampleRate_ = 44100;
  float factor_ = 1;
  float applied_ = 1;
};

struct CompressorCurve {
  float threshold = 0, lowKnee = 30, highKnee = 31, ratio = 7;
};

// The compressor's gain for an envelope (dB, full scale 90 dB): 0 below the threshold (a gate),
// `previous` at the threshold, else the gain that brings the envelope onto the output level
// of a soft-knee curve: unit slope up to the low knee, a quadratic bend to the slope 1/ratio at
// the high knee, then the ratio line. So loud input is turned down.
float compressorGain(float envelope, float previous, const CompressorCurve& curve);

class Compressor final : public KitObject {
 public:
  // Look-ahead times above this many seconds are refused.
  static constexpr float kMaxLookAhead = 10;

  Compressor();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void setsamplerate(int rate) override;
  void reset() override;

  int64_t lookAheadSamples() const { return length_; }

 private:
  // N for the look-ahead time at the rate; grows the lines when N exceeds them.
  bool resizeLines(float lookAhead, float rate, int nth);  // false: refused on the audio thread
  // The wanted length, as far as the lines in hand go.
  void applyLength();
  int64_t capacity() const { return lines_.size() / 2; }
  void recoefficient();

  CompressorCurve curve_;
  float attack_ = 2, release_ = 2, lookAhead_ = 0.3f;
  float sampleRate_ = 44100;
  double attackStep_ = 0, releaseStep_ = 0;
  GrowableBuffer<float> lines_;  // the delayed signal, then the levels, capacity() each
  int64_t length_ = 0, wanted_ = 0;
  int64_t signalIndex_ = 0, levelIndex_ = 0;
  double envelope_ = 0, slope_ = 0, target_ = 0;
  float gain_ = 1;
};

}  // namespace vek
