#pragma once
// Envelopes and ramps: the breakpoint envelopes (kline, aline, kexpon, aexpon), the table
// envelope with sustain loop and release (tline), the portamento smoother (port) and the
// sample-and-hold (samphold).
//
// Threads: command and the setters run on the command thread; kin and kout on the command or
// control thread, or on the audio thread (a value sent from inside a block); process on the
// audio thread. The engine never runs two of them on one object at the same time. Table inputs
// take and drop tables in kin only; the registry keeps every registered table, so the input's
// release is not the last one.
#include <cstdint>
#include <vector>

#include "kit/object_kit.h"
#include "objects/table_reader.h"

namespace vek {

// Points x1, d1, x2, d2, ... xn from the object text, run segment by segment from a startpoint.
// Linear segments interpolate start + (end - start) t / d, exponential ones start (end /
// start)^(t / d); a step is one block (control-rate objects) or one sample (audio-rate ones).
class BreakpointEnvelope : public RatedObject {
 public:
  void setbuffersize(int n) override;

  bool finished() const { return finished_; }

 protected:
  BreakpointEnvelope(const char* name, bool exponential, bool perBlock, const Variant& variant);
  bool command(std::string_view text, TextOut& reply) override;
  void rateChanged() override { retime(); }
  bool start(float value);  // false: refused on the audio thread
  // One step: the value, and in `ended` the number of the segment that ends on it (else 0).
  double step(int& ended);

 private:
  struct Segment {
    double start = 0, end = 0, duration = 0;
    double slope = 0;   // linear: (end - start) / duration
    double ratio = 1;   // exponential: end / start
    double factor = 1;  // exponential: ratio^(elapsed / duration)
    double growth = 1;  // exponential: ratio^(step / duration)
  };
  void retime();
  // Moves on to the next segment; false when the list has none left.
  bool nextSegment();
  void shapeSegment();

  const char* name_;
  bool exponential_;
  bool perBlock_;
  std::vector<double> list_;
  Segment segment_;
  // The time into the segment, elapsed = base + steps x time step: counted rather than summed,
  // so that a segment of a whole number of steps ends on its last one.
  double elapsed() const { return base_ + double(steps_) * timeStep_; }
  double base_ = 0;
  int64_t steps_ = 0;
  double timeStep_ = 0;
  std::size_t next_ = 0;  // index of the next duration in the list
  int number_ = 0;        // the running segment, counted from 1
  bool finished_ = true;
  bool exact_ = true;  // the exponential factor is recomputed on the next step
};

class KBreakpoints final : public BreakpointEnvelope {
 public:
  KBreakpoints(const char* name, bool exponential);
  bool kin(float value, int port) override;
  bool kout(float* value, int port) override;

 private:
  float value_ = 0;
  int ended_ = 0;  // a segment number waiting to be sent
};

class ABreakpoints final : public BreakpointEnvelope {
 public:
  ABreakpoints(const char* name, bool exponential);
  bool kin(float value, int port) override;
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }
};

// A table played as an envelope: from 0 on note-on, looping between the sustain and release
// points until note-off, then on from the release point to the end.
class TLine final : public TableReader {
 public:
  TLine();
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = value_;
    return true;
  }
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }

  double position() const { return position_; }
  float amplitude() const { return amplitude_; }
  bool released() const { return released_; }
  bool finished() const { return finished_; }

 protected:
  void rateChanged() override { speed_ = frequency_ * 1000 / double(sampleRate_); }

 private:
  static constexpr int kFadeLength = 64;
  void takeTable(float value);
  void noteOff();
  void noteOn(float amplitude);
  // With the table locked: follows the table's loop points and base frequency and keeps the
  // points inside it. `controlRate` uses the control variant's margins.
  void prepare(const TableGuard& guard, bool controlRate);
  float controlStep();

  float amplitude_ = 0;
  double position_ = 0;
  double lastPlayed_ = 0;
  double sustain_ = 0, release_ = 0;
  double frequency_ = 1;
  double speed_ = 1000.0 / 44100;
  bool released_ = true;
  bool finished_ = true;
  float seenLoopStart_ = -1, seenLoopEnd_ = 0, seenBase_ = 0;
  // The envelope a note-on interrupted, faded out over kFadeLength samples.
  double oldPosition_ = -1;
  float oldAmplitude_ = 0;
  int fadeDone_ = 0;
  float value_ = 0;
};

// Glides to each new value, covering half the remaining distance every half-time.
class Port final : public RatedObject {
 public:
  Port();
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = output_;
    return true;
  }
  void setbuffersize(int n) override;

 protected:
  void rateChanged() override { retime(); }

 private:
  void retime() { timeStep_ = double(blockSize) / double(sampleRate_); }

  float output_ = 0;
  double start_ = 0, target_ = 0, elapsed_ = 0;
  float received_ = 0;
  double halfTime_ = 0;
  double timeStep_ = 2.0 / 44100;
  bool first_ = true;
};

class SampHold final : public KitObject {
 public:
  SampHold();
  bool kin(float value, int port) override;
  bool kout(float* value, int) override {
    *value = held_;
    return true;
  }
  void process(float** in, float** out) override;
  bool computesAlone() const override { return true; }

 private:
  float gate_ = 1;
  float held_ = 0;
};

}  // namespace vek
