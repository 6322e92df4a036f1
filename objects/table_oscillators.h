#pragma once
// The table readers: table oscillators (oscil, koscil), sample players (loscil, doscil) and the
// plucked string (pluck).
//
// Threads: command and the setters run on the command thread; kin and kout on the command or
// control thread, or on the audio thread (a value sent from inside a block); process on the
// audio thread. The engine never runs two of them on one object at the same time. Table inputs
// take and drop tables in kin only; the registry keeps every registered table, so the input's
// release is not the last one. pluck's string is a GrowableBuffer: a longer string asked for on
// the audio thread sounds at the length in hand until the next block after the control thread
// prepared it; nothing here allocates or frees on the audio thread.
#include <cstdint>
#include <vector>

#include "engine/audio_memory.h"
#include "kit/object_kit.h"
#include "objects/interpolated_read.h"
#include "objects/oscil_kernels.h"
#include "objects/table_reader.h"

namespace vek {

// Table oscillator with a loop count. Audio variant: frequency signal in, signal out; control
// variant: each frequency value is one sample step and sends the value read.
class Oscil final : public TableReader {
 public:
  Oscil();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;
  void reset() override { position_ = 0; }
  bool takesMarks(int input) const override;
  bool computesAlone() const override { return true; }

  // In table samples.
  double position() const { return double(position_) / kFixedOne; }

 private:
  bool finished() const { return double(loopCount_) == double(loops_); }
  float step(float frequency);

  int64_t position_ = 0;  // 32.32 fixed point (interpolated_read.h)
  float loops_ = -1;
  int64_t loopCount_ = 0;
  float value_ = 0;
  OscilSteady steady_;  // what a held frequency's blocks keep for the next
};

// Control-rate table oscillator: each trigger sends the value at the position and advances it by
// one block's worth of time.
class KOscil final : public TableReader {
 public:
  KOscil();
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = value_;
    return true;
  }
  void reset() override { position_ = 0; }

 private:
  // Caller holds the table's guard; `data` has `n` > 0 samples.
  float step(const float* data, int32_t n);

  float frequency_ = 0;
  float loops_ = -1;
  int64_t loopCount_ = 0;
  double position_ = 0;
  float value_ = 0;
};

// Looping sample player with loop points and a base frequency.
class LOscil final : public TableReader {
 public:
  LOscil();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  void reset() override { position_ = 0; }

  float loopStart() const { return loopStart_; }
  float loopEnd() const { return loopEnd_; }

 private:
  bool takeTable(float value);  // false: refused on the audio thread
  template <bool kLooping, class Read>
  void run(const Read& read, const float* frequency, float* out, const float* data, int32_t length,
           double speed);

  float reciprocalBase_ = 0;  // 0: not known (then the player holds still)
  float loopStart_ = 0;
  float loopEnd_ = 0;
  bool looping_ = true;
  double position_ = 0;
};

// One-shot sample player: silent until triggered, then plays the table once.
class DOscil final : public TableReader {
 public:
  DOscil();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

 private:
  template <class Read>
  int run(const Read& read, float* out, const float* data, int32_t length, double speed);

  double position_ = 0;
};

// Plucked string: a buffer loaded from a table, smoothed every few samples and read around by a
// phase.
class Pluck final : public TableReader {
 public:
  static constexpr int32_t kMaxLength = 1 << 20;

  Pluck();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;

  int32_t length() const { return length_; }
  std::vector<float> buffer() const { return {string(), string() + length_}; }

 private:
  bool setLength(float value);  // false: refused on the audio thread
  // The wanted length, as far as the memory in hand goes: a new, silent string (loaded from the
  // table when there is one).
  void applyLength();
  void renew();
  float* string() const { return memory_.data() + current_ * length_; }
  float* spare() const { return memory_.data() + (1 - current_) * length_; }
  void load(bool add);
  void smooth();
  template <class Read>
  void run(const Read& read, const float* frequency, float* out);

  int32_t length_ = 0;
  int32_t wanted_ = 0;
  GrowableBuffer<float> memory_;  // the string and its spare, one after the other
  int current_ = 0;               // which of the two is the string
  float attenuation_ = 0.2f;
  int64_t smoothEvery_ = 6000;
  int64_t smoothCount_ = 0;
  double phase_ = 0;
};

}  // namespace vek
