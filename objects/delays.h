#pragma once
// The delays: delay (whole samples, audio and control variants), delay1 (one sample or one
// value), fracdelay (a command-driven fractional line), delayOK (a multi-tap fractional line),
// sblockOut (a table read as a delay line) and delayEvent (control values held back in time).
//
// Threads: command and the setters run on the command thread; kin and kout on the command or
// control thread, or on the audio thread (a value sent from inside a block); process on the
// audio thread. The engine never runs two of them on one object at the same time. A longer line
// is a GrowableBuffer: on the audio thread a delay goes on with the line it has (its time
// clamped to it) until the control thread has prepared the longer one, which the next block
// takes; nothing here allocates or frees on the audio thread.
#include <cstdint>
#include <memory>

#include "engine/audio_memory.h"
#include "engine/engine_clock.h"
#include "engine/object_registry.h"
#include "kit/object_kit.h"
#include "objects/table_reader.h"

namespace vek {

// The longest line any delay allocates: 2^27 samples (512 MiB). Longer lines get the object's
// own "not enough memory" text instead of an allocation attempt.
inline constexpr int64_t kMaxDelayLine = int64_t(1) << 27;

// A cleared line of `n` samples, or null when it is over the cap or the memory cannot be had.
std::unique_ptr<float[]> newDelayLine(int64_t n);

// Whole-sample delay line with its length in seconds.
class Delay final : public RatedObject {
 public:
  Delay();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }
  void setsamplerate(int rate) override;
  void reset() override;

  // The length in use, and the one the time asks for (larger while the line grows).
  int64_t length() const { return length_; }
  int64_t wantedLength() const { return wanted_; }
  int64_t capacity() const { return line_.size(); }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  bool setTime(float seconds);  // false: refused on the audio thread
  // Takes a line prepared off the audio thread; the length follows the time as far as it can.
  void followTime();

  GrowableBuffer<float> line_;
  float last_ = 0;
  int64_t write_ = 0;
  int64_t length_ = 0;
  int64_t wanted_ = 0;
};

// One sample (audio variant) or one value (control variant) of delay.
class Delay1 final : public KitObject {
 public:
  Delay1();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }
  void reset() override { previous_ = 0; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;

 private:
  float held_ = 0;
  float previous_ = 0;
};

// The fractional delay line of the fracdelay core opcode: one control input per command.
class FracDelay final : public RatedObject {
 public:
  FracDelay();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void setsamplerate(int rate) override;
  void setinterqual(int quality) override { read_.setQuality(quality); }
  void reset() override;

  int64_t length() const { return length_; }

 private:
  bool setSize(double seconds);  // false: refused on the audio thread
  // A silent line of the wanted length, or as much of it as the memory in hand holds.
  void clearLine();
  // The line index of a position in seconds, inside the line (length_ > 0).
  int64_t indexOf(float seconds) const;

  GrowableBuffer<float> line_;
  InterpolatedRead read_;
  float result_ = 0;
  int64_t base_ = 0;
  int64_t length_ = 0;
  int64_t wanted_ = 0;
  int64_t setIndex_ = 0;
  int64_t addIndex_ = 0;
  int pending_ = -1;
};

// Multi-tap fractional delay line with a maximum time chosen by text; 1 to 7 taps.
class DelayOK final : public RatedObject {
 public:
  static constexpr int kMaxTaps = 7;

  DelayOK();
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }
  void setsamplerate(int rate) override;
  void setinterqual(int quality) override { read_.setQuality(quality); }
  void reset() override;

  int64_t length() const { return length_; }

 protected:
  bool command(std::string_view text, TextOut& reply) override;
  void describePort(TextOut& out, int kind, int index) override;

 private:
  // A maximum time in seconds: the line's length, grown when it must be.
  void setMaximum(double seconds);
  // The read position of a tap `seconds` behind the write position, inside the line.
  double tapPosition(float seconds) const;
  template <class Read>
  void run(const Read& read, float** in, float** out);

  std::unique_ptr<float[]> line_;
  int64_t capacity_ = 0;
  int64_t length_ = 0;
  float maximum_;
  double taps_[kMaxTaps]{};
  int64_t write_ = 0;
  InterpolatedRead read_;
};

// Reads a table as a delay line: the block's write position and the delay per sample arrive
// on audio inputs.
class SBlockOut final : public TableReader {
 public:
  SBlockOut();
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }

 private:
  template <class Read>
  void run(const Read& read, float** in, float* out, const float* data, int32_t length);
};

// Holds control values back for a number of milliseconds of the engine's clock.
class DelayEvent final : public KitObject {
 public:
  static constexpr int kRing = 64;

  explicit DelayEvent(EngineClock& clock = liveClock());
  explicit DelayEvent(const ObjectContext& context);
  bool isPolledSource() override { return true; }
  bool kin(float value, int port) override;
  // Control thread, every cycle: sends the oldest value once it is due, one per poll.
  bool kout(float* value, int port) override;

 private:
  struct Entry {
    float value;
    uint32_t due;
  };
  EngineClock& clock_;
  Entry ring_[kRing]{};
  int read_ = 0;
  int write_ = 0;
  int32_t delayMs_ = 0;
};

}  // namespace vek
