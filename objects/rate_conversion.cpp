/*
 * Moves data between audio blocks and single control values, in both directions. The senders read
 * one block in process and push their results through BlockSender::send, which identifies the
 * object by the id taken from its context. controlAudio and upsamp go the other way: kin stores a
 * value or starts a ramp on arrival, and process later turns that state into samples. Order
 * matters in both: values stored by controlAudio belong to the next process call, and a new ramp
 * time of upsamp applies from the next value on.
 */
#include "objects/rate_conversion.h"

#include <algorithm>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "engine/object_host.h"
#include "tables/table_input.h"

namespace vek {

namespace {
constexpr std::string_view kSignalIn[] = {"signal"};
constexpr std::string_view kWindowIn[] = {"window table"};
constexpr std::string_view kMeanOut[] = {"block mean, or windowed sum, once per block"};
constexpr std::string_view kFirstOut[] = {"first sample of each block"};
constexpr std::string_view kTickOut[] = {"0 once per block"};
constexpr std::string_view kEverySampleOut[] = {"every sample, in order"};
constexpr std::string_view kValueIn[] = {"values: one block's worth becomes a block"};
constexpr std::string_view kSignalOut[] = {"signal"};
constexpr std::string_view kUpsampIns[] = {"value", "ramp time (s) or shape table"};

// The four counts are audio inputs, audio outputs, control inputs and control outputs, and the
// name lists follow in the same order: 1, 0, 1, 1 goes with a signal, no audio output, a window
// table and one sent value.
constexpr Variant kDownsamp{{1, 0, 1, 1}, {{kSignalIn, {}, kWindowIn, kMeanOut}}};
constexpr Variant kDecimate{{1, 0, 0, 1}, {{kSignalIn, {}, {}, kFirstOut}}};
constexpr Variant kKRate{{1, 0, 0, 1}, {{kSignalIn, {}, {}, kTickOut}}};
constexpr Variant kAudioControl{{1, 0, 0, 1}, {{kSignalIn, {}, {}, kEverySampleOut}}};
constexpr Variant kControlAudio{{0, 1, 1, 0}, {{{}, kSignalOut, kValueIn, {}}}};
constexpr Variant kUpsamp{{0, 1, 2, 0}, {{{}, kSignalOut, kUpsampIns, {}}}};
}  // namespace

// --- downsamp, decimate, k-rate, audioControl -------------------------------------------------

void BlockSender::send(float value) {
  host_.pushControl(value, id_, 0);
}

Downsamp::Downsamp(const ObjectContext& context) : BlockSender(kDownsamp, context) {
  useHelp(
      "downsamp: sends the mean of each block, or with a window table the sum of the block's "
      "samples times the window (nothing when the window is shorter than the block).");
}

bool Downsamp::kin(float value, int port) {
  if (port == 0) acceptTable(window_, value, {"downsamp", 1});
  return false;
}

void Downsamp::process(float** in, float**) {
  const float* x = in[0];
  const int b = blockSize;
  // Summed in double so that rounding does not build up over a long block; the result is narrowed
  // to float once, at the send.
  double sum = 0;
  if (Table* table = window_.get()) {
    TableGuard guard(*table);
    const float* w = guard.data();
    // Returning here skips the send too, so a block that the window cannot cover yields no value
    // at all. A longer window is read only up to b.
    if (!w || b > guard.size()) return;
    // The weighted sum is not divided by b: 64 window values of 1/64 give the mean of a 64-sample
    // block, 64 ones give 64 times the mean.
    for (int n = 0; n < b; ++n)
      sum += double(x[n]) * double(w[n]);
  } else {
    for (int n = 0; n < b; ++n)
      sum += x[n];
    sum /= b;
  }
  send(float(sum));  // after the window is released
}

Decimate::Decimate(const ObjectContext& context) : BlockSender(kDecimate, context) {
  useHelp("decimate: sends the first sample of each block.");
}

KRate::KRate(const ObjectContext& context) : BlockSender(kKRate, context) {
  useHelp("k-rate: sends 0 once per block, a tick at the block rate.");
}

AudioControl::AudioControl(const ObjectContext& context) : BlockSender(kAudioControl, context) {
  useHelp(
      "audioControl: sends every sample as a control value, each with all it triggers before "
      "the next. Drive only inputs that store or compute: the values arrive on the audio thread.");
}

void AudioControl::process(float** in, float**) {
  const float* x = in[0];
  for (int i = 0; i < blockSize; ++i)
    send(x[i]);
}

// --- controlAudio -----------------------------------------------------------------------------

ControlAudio::ControlAudio() : KitObject(kControlAudio), values_(std::size_t(blockSize)) {
  useHelp(
      "controlAudio: the control values of one block become its samples when exactly one "
      "block's worth arrived; otherwise the block is silent.");
}

bool ControlAudio::kin(float value, int port) {
  if (port == 0 && count_ < int(values_.size())) values_[std::size_t(count_++)] = value;
  return false;
}

void ControlAudio::process(float**, float** out) {
  float* y = out[0];
  if (count_ == blockSize && int(values_.size()) == blockSize)
    std::copy(values_.begin(), values_.end(), y);
  else
    silence(y, 0, blockSize);
  // Cleared whether or not the values were used, so a short set is not completed by the values of
  // the next block.
  count_ = 0;
}

void ControlAudio::setbuffersize(int n) {
  blockSize = n;
  // Values gathered for the old block length are dropped with it. A negative n gives an empty
  // store.
  values_.assign(std::size_t(std::max(n, 0)), 0.0f);
  count_ = 0;
}

// --- upsamp -----------------------------------------------------------------------------------

Upsamp::Upsamp() : RatedObject(kUpsamp) {
  useHelp(
      "upsamp: the value at the 1st input as an audio signal, ramped over the ramp time (2nd "
      "input, seconds; 0: at once) or shaped by a table at the 2nd input.");
}

bool Upsamp::kin(float value, int port) {
  if (port == 0) {
    startRamp(value);
  } else if (port == 1) {
    // A table is looked for first, so a number that names a registered table selects it: with a
    // table 2 present, 2 sets the shape; without one it means two seconds.
    if (value != 0 && tableRegistry().lookup(value)) {
      acceptTable(shape_, value, {"upsamp", 1});
    } else if (value != 0) {
      shape_.clear();
      // Stored before the limit is tested, so a refused time is remembered as well: applyRampTime
      // then leaves the length alone at later rate changes, until another time arrives.
      rampTime_ = value;
      if (value > 60)
        return refuse(
            "upsamp:: 2nd input: performance warning: the input size is in seconds, not samples.");
      applyRampTime();
    } else if (shape_) {
      // The first 0 takes away only the table and leaves the ramp time as it was. A second 0, now
      // without a table, makes later values take effect at once.
      shape_.clear();
    } else {
      rampTime_ = 0;
      rampLength_ = 0;
    }
  }
  return false;
}

void Upsamp::setsamplerate(int rate) {
  // The base class goes first because applyRampTime reads sampleRate_.
  RatedObject::setsamplerate(rate);
  if (!shape_) applyRampTime();
}

// The product in double: 0.01 s at 44100 Hz is 440.99999 samples, which a float product would
// round up to 441 before the truncation.
void Upsamp::applyRampTime() {
  if (rampTime_ > 60) return;  // refused with a warning; the length stays
  rampLength_ = saturatingInt64(double(sampleRate_) * double(rampTime_));
}

void Upsamp::startRamp(float value) {
  // Measured from where the signal is now, so without a table a value that arrives in mid-ramp
  // changes the slope but causes no jump.
  const float d = value - current_;
  ramping_ = true;
  target_ = value;
  if (Table* table = shape_.get()) {
    int64_t length;
    {
      TableGuard guard(*table);
      length = guard.size();
    }
    if (length == 0) {
      // No steps are left, so process gives one block at the old value and then takes over the
      // target.
      remaining_ = -1;
      increment_ = d;
    } else {
      // One step fewer than the table has samples: with 4 samples, going from 0 to 1, current_
      // runs through 0, 0.25, 0.5 and 0.75 while the table is read from its first sample to its
      // last.
      increment_ = d / float(length);
      remaining_ = length - 1;
    }
  } else if (rampLength_ == 0) {
    ramping_ = false;
    current_ = value;
  } else {
    // Going from 0 to 1 in 4 samples gives 0, 0.25, 0.5, 0.75 and then 1: the old value is the
    // first one put out.
    increment_ = d / float(rampLength_);
    remaining_ = rampLength_;
  }
}

void Upsamp::process(float**, float** out) {
  float* y = out[0];
  const int b = blockSize;
  if (!ramping_) {
    if (!markConstant(0, current_)) std::fill(y, y + b, current_);
    return;
  }
  bool shaped = false;
  if (Table* table = shape_.get()) {
    TableGuard guard(*table);
    // A shape table without samples shapes nothing: the ramp runs as without a table.
    if (const float* shape = guard.data()) {
      const int64_t length = guard.size();
      // The ramp may have started with another table or with none. With 100 steps left and a table
      // of 64 samples, the index below would be negative; cut to 63, it starts at 0.
      remaining_ = std::min(remaining_, length - 1);
      for (int i = 0; i < b; ++i) {
        // A finished ramp (no steps left) holds the table's last value.
        y[i] = shape[length - 1 - std::max<int64_t>(remaining_, 0)] * current_;
        if (remaining_ > 0) {
          current_ += increment_;
          --remaining_;
        }
      }
      shaped = true;
    }
  }
  if (!shaped) {
    for (int i = 0; i < b; ++i) {
      y[i] = current_;
      if (remaining_ > 0) {
        current_ += increment_;
        --remaining_;
      }
    }
  }
  // Repeated float additions can end slightly beside the target, so it is set exactly here. Until
  // the block ends, a finished ramp holds the last value it reached.
  if (remaining_ <= 0) {
    ramping_ = false;
    current_ = target_;
  }
}

// --- registration -----------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"audioControl", make<AudioControl>}, {"k-rate", make<KRate>},
    {"decimate", make<Decimate>},         {"downsamp", make<Downsamp>},
    {"controlAudio", make<ControlAudio>}, {"upsamp", make<Upsamp>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kRateConversionObjects{kRows, __FILE__};

}  // namespace vek
