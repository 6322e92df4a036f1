#pragma once
// The delay-line filters: allpass, allpassrev, comb and comblpf. Each runs a circular buffer of
// N samples with a feedback gain; they differ in what they send and what they write back.
//
// Threads: kin and the setters run on the command or control thread and may grow the buffer;
// process runs on the audio thread and never allocates. The engine never runs two of them on one
// object at the same time.
#include <cstdint>
#include <memory>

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
  void reset() override;

  int64_t length() const { return length_; }
  float gain() const { return gain_; }
  float loopFactor() const { return loop_; }
  const float* buffer() const { return buffer_.get(); }

 protected:
  void rateChanged() override;

 private:
  const char* name() const;
  void setTime(float seconds);
  // Takes a length of `n` >= 1 samples: reuses or grows the buffer; on failure keeps the old one.
  void resize(int64_t n);
  template <Kind kKind>
  void run(const float* x, float* y);

  Kind kind_;
  std::unique_ptr<float[]> buffer_;
  int64_t capacity_ = 0;
  int64_t length_ = 0;
  int64_t position_ = 0;
  int previousRate_ = 44100;
  float gain_ = 0.83f;
  float lowpassGain_ = 0.2f;  // comblpf's g1
  float loop_ = 0;            // comblpf's G = (1 - g1) gain
  float lowpass_ = 0;         // comblpf's low-pass state
};

}  // namespace vek
