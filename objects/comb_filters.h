#pragma once
// The delay-line filters: allpass, allpassrev, comb and comblpf. Each runs a circular buffer of
// N samples with a feedback gain; they differ in what they send and what they write back.
//
// Threads: the setters run on the command thread; kin on the command or control thread, or on
// the audio thread (a value sent from inside a block); process on the audio thread. The engine
// never runs two of them on one object at the same time. The buffer is a GrowableBuffer: a time
// that needs more of it on the audio thread runs on the buffer in hand (the length clamped to
// it) until the control thread has prepared the larger one, which the next block takes with the
// contents kept; nothing here allocates or frees on the audio thread.
#include <cstdint>
#include <memory>

#include "engine/audio_memory.h"
#include "kit/object_kit.h"

namespace vek {

class DelayLineFilter final : public RatedObject {
 public:
  enum class Kind { allpass, allpassrev, comb, comblpf };
  // The engine's offset against denormals, added to every input sample.
  static constexpr float kInputOffset = 0.00003f;

  explicit DelayLineFilter(Kind kind);
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }
  void reset() override;

  int64_t length() const { return length_; }
  float gain() const { return gain_; }
  float loopFactor() const { return loop_; }
  const float* buffer() const { return buffer_.data(); }

 protected:
  void rateChanged() override;

 private:
  const char* name() const;
  bool setTime(float seconds);  // false: refused on the audio thread
  // Takes a length of `n` >= 1 samples: reuses or grows the buffer; on failure keeps the old one.
  bool resize(int64_t n);  // false: refused on the audio thread
  // The length follows the wanted one as far as the buffer in hand goes; samples past it are 0.
  void applyLength();
  template <Kind kKind>
  void run(const float* x, float* y);

  Kind kind_;
  GrowableBuffer<float> buffer_{true};
  int64_t length_ = 0;
  int64_t wanted_ = 0;
  int64_t position_ = 0;
  int previousRate_ = 44100;
  float gain_ = 0.83f;
  float lowpassGain_ = 0.2f;  // comblpf's g1
  float loop_ = 0;            // comblpf's G = (1 - g1) gain
  float lowpass_ = 0;         // comblpf's low-pass state
};

}  // namespace vek
