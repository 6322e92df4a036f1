/*
 * Audio processors driven by signal level: a sliding RMS window feeds a once-per-block meter and a
 * scaler towards a target level, a pair of windows matches one signal to a reference, and a
 * side-chain compressor follows a level in dB while it delays its signal. A new length is handled
 * in two steps: the setter records the wanted length and asks for memory, and the length in use is
 * whatever part of it the memory in hand holds. A later audio block takes the longer memory once
 * it is ready, so the block code does that before it fetches pointers or lengths.
 */
#include "objects/dynamics.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "engine/object_host.h"

namespace vek {

namespace {

// log2 and exp2 by range reduction and short series, for the per-sample levels and gains: no
// library call, error below 1e-11.
double log2Of(float x) {
  // The negated test also catches NaN. Zero gives minus infinity, so a silent sample becomes a
  // level of minus infinity dB further down.
  if (!(x > 0)) return x == 0 ? -INFINITY : NAN;
  if (x == INFINITY) return INFINITY;
  int exponent = 0;
  uint32_t bits = std::bit_cast<uint32_t>(x);
  if (bits < 0x00800000u) {  // subnormal: scale into the normal range first
    bits = std::bit_cast<uint32_t>(x * 8388608.0f);
    exponent = -23;
  }
  exponent += int(bits >> 23) - 127;
  // With the exponent bits replaced by those of 1.0, only the mantissa is left. For x = 6 the
  // exponent is 2 and m is 1.5; that is above the square root of 2, so m becomes 0.75 and the
  // exponent 3, and the result is 3 - 0.415 = 2.585. Halving keeps m near 1, where the series
  // converges fast.
  double m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u);  // [1, 2)
  if (m > M_SQRT2) {
    m *= 0.5;
    ++exponent;
  }
  // ln m = 2 atanh s with |s| <= 0.1716.
  const double s = (m - 1) / (m + 1), s2 = s * s;
  const double series =
      1 + s2 * (1.0 / 3 + s2 * (1.0 / 5 + s2 * (1.0 / 7 + s2 * (1.0 / 9 + s2 * (1.0 / 11)))));
  return exponent + 2 * s * series * M_LOG2E;
}

double exp2Of(double y) {
  // The two limits keep n + 1023 inside the exponent field of a normal double, which the shift at
  // the end relies on. NaN comes back unchanged.
  if (!(y > -1000)) return y != y ? y : 0;
  if (y > 1000) return INFINITY;
  // Rounding to the nearest integer keeps the series argument small. For y = 2.75, n is 3 and f is
  // -0.25 ln 2; the series gives 0.841, and times 2^3 that is 6.727.
  const double n = std::floor(y + 0.5);
  const double f = (y - n) * M_LN2;  // |f| <= 0.347
  double term = 1, sum = 1;
  for (int k = 1; k <= 12; ++k) {
    term *= f / k;
    sum += term;
  }
  return sum * std::bit_cast<double>(uint64_t(int64_t(n) + 1023) << 52);
}

// About 6.02 dB per doubling of the amplitude; the second constant is its inverse, turning dB back
// into an exponent for exp2Of.
constexpr double kDbPerLog2 = 20 * 0.30102999566398120;    // 20 log10(2)
constexpr double kLog2PerDb = 0.05 * 3.32192809488736235;  // log2(10) / 20

int64_t samplesOf(double seconds, double rate) {
  return std::max<int64_t>(0, saturatingInt64(seconds * rate));
}

constexpr std::string_view kSignalIn[] = {"signal"};
constexpr std::string_view kSignalOut[] = {"signal"};

}  // namespace

// --- level window -----------------------------------------------------------------------------

bool LevelWindow::replace(int64_t n, float fill) {
  n = std::max<int64_t>(n, 0);
  // A refusal returns before any field changes, so the old window stays in use and the caller
  // picks the fallback.
  if (n > kMaxSamples || samples_.grow(n) == GrowableBuffer<float>::Grant::refused) return false;
  wanted_ = n;
  fill_ = fill;
  apply();
  return true;
}

void LevelWindow::apply() {
  samples_.take();
  // The memory in hand may still be shorter than the wanted length; the window then runs short
  // until write finds the longer memory.
  length_ = std::min(wanted_, samples_.size());
  fill(fill_);
}

void LevelWindow::fill(float value) {
  // The fill value decides the level before any input arrives: a window filled with 0.5 measures
  // 0.5. Gain uses this to start at a factor of 1 for a positive target.
  if (length_ > 0) std::fill(samples_.data(), samples_.data() + length_, value);
  position_ = 0;
  sum();
}

void LevelWindow::sum() {
  double s = 0;
  for (int64_t i = 0; i < length_; ++i)
    s += double(samples_[std::size_t(i)]) * samples_[std::size_t(i)];
  squares_ = s;
}

void LevelWindow::write(const float* x, int count) {
  // Switching to longer memory refills the window, so the history gathered so far is dropped.
  if (length_ < wanted_ && samples_.take()) apply();
  if (length_ == 0) return;
  float* w = samples_.data();
  double squares = squares_;
  int64_t p = position_;
  for (int i = 0; i < count; ++i) {
    const double v = x[i], old = w[p];
    w[p] = x[i];
    // The new sample's square goes in and that of the sample it replaces goes out, so the cost per
    // sample doesn't depend on the window length.
    squares += v * v - old * old;
    if (++p == length_) {
      p = 0;
      squares_ = squares;
      // The sum is stored and reloaded around this call because sum works on the field, not on the
      // local copy. Recomputing also ends a NaN that the running sum would otherwise carry on
      // after the bad sample has been overwritten.
      sum();  // once per window: the running sum starts again exact
      squares = squares_;
    }
  }
  squares_ = squares;
  position_ = p;
}

double LevelWindow::level() const {
  if (length_ == 0) return 0;
  // Rounding in the running sum can leave it slightly below zero after a loud passage turns
  // silent; without the max the root would be NaN.
  return std::sqrt(std::max(squares_, 0.0) / double(length_));
}

// --- rms --------------------------------------------------------------------------------------

namespace {
constexpr std::string_view kLengthIn[] = {"window length (s)"};
constexpr std::string_view kLevelOut[] = {"RMS level, once per block"};
// The four counts are signal inputs, signal outputs, control inputs and control outputs. The label
// lists follow in the same order and must match them.
constexpr Variant kRms{{1, 0, 1, 1}, {{kSignalIn, {}, kLengthIn, kLevelOut}}};
}  // namespace

Rms::Rms(const ObjectContext& context)
    : RatedObject(kRms), host_(context.host), id_(context.id) {
  useHelp("rms: the root-mean-square level of the input over a window, sent once per block.");
  window_.replace(512);
}

bool Rms::kin(float value, int port) {
  if (port != 0) return false;
  if (!(value > 0)) return refuse("rms:: 1st controlinput: the length must be greater than zero.");
  if (value > 10)
    return refuse(
        "rms:: 1st controlinput: preventing losing performance power: the given value is too "
        "big, the size is in seconds, not in samples.");
  // From here on a change of block size leaves the window alone, and a change of sample rate
  // rescales it.
  followsBlock_ = false;
  // Shorter than one sample gives a window of 0 samples, which measures 0.
  if (!window_.replace(samplesOf(value, sampleRate_))) {
    // The window is emptied before the refusal, so the meter reports 0 instead of a level over the
    // old length.
    window_.replace(0);
    return refuse(
        "rms:: 1st controlinput: the buffer length (in seconds!) is too big, not enough memory "
        "available.");
  }
  return false;
}

void Rms::setbuffersize(int n) {
  blockSize = n;
  if (followsBlock_ && !window_.replace(n)) window_.replace(0);
}

void Rms::setsamplerate(int rate) {
  if (rate <= 0) return;
  // A window that follows the block size keeps following it; a set one keeps its duration.
  const int64_t n = followsBlock_
                        ? window_.length()
                        : samplesOf(double(rate) * double(window_.length()) / sampleRate_, 1.0);
  RatedObject::setsamplerate(rate);
  if (!window_.replace(n)) window_.replace(0);
}

// Pushing is the last thing process does: while the value travels, the command thread may
// claim this object and replace its window. The receiving inputs run on the audio thread: wire
// rms only to inputs that store or compute (operators, conversions, floats and the like), never
// to inputs that allocate, wait for the command thread or change the patch.
void Rms::process(float** in, float**) {
  window_.write(in[0], blockSize);
  host_.pushControl(float(window_.level()), id_, 0);
}

// --- gain -------------------------------------------------------------------------------------

namespace {
constexpr std::string_view kGainIns[] = {"target level", "window length (s)"};
constexpr Variant kGain{{1, 1, 2, 0}, {{kSignalIn, kSignalOut, kGainIns, {}}}};
}  // namespace

Gain::Gain() : RatedObject(kGain) {
  useHelp("gain: scales the input so that its RMS level over the window meets the target.");
  window_.replace(512);
}

void Gain::setUp(int64_t n) {
  // When the length is refused, a window of two samples takes its place. Both attempts fill with
  // the target, so the factor does not jump up from an empty window.
  if (!window_.replace(n, target_)) window_.replace(2, target_);
}

bool Gain::kin(float value, int port) {
  if (port == 0) {
    // Only the target changes; the window keeps its history, and the next block computes its
    // factor from both.
    target_ = value;
    return false;
  }
  if (port != 1) return false;
  if (!(value > 0)) return refuse("gain:: 2nd controlinput: the length must greater than zero.");
  if (value > 10)
    return refuse(
        "gain:: 2nd controlinput: preventing losing performance power: the given value is too "
        "big, the size is in seconds, not in samples.");
  followsBlock_ = false;
  setUp(samplesOf(value, sampleRate_));
  return false;
}

void Gain::setbuffersize(int n) {
  blockSize = n;
  if (followsBlock_) setUp(n);
}

void Gain::setsamplerate(int rate) {
  if (rate <= 0) return;
  const int64_t n = followsBlock_
                        ? window_.length()
                        : samplesOf(double(rate) * double(window_.length()) / sampleRate_, 1.0);
  RatedObject::setsamplerate(rate);
  setUp(n);
}

void Gain::process(float** in, float** out) {
  const float* x = in[0];
  float* y = out[0];
  window_.write(x, blockSize);
  const double level = window_.level();
  // One factor serves the whole block, measured after the block has entered the window: target 0.5
  // at level 0.25 gives 2. A zero level or a zero target gives silence, which also avoids dividing
  // by zero.
  const float factor = level != 0 && target_ != 0 ? float(target_ / level) : 0.0f;
  for (int i = 0; i < blockSize; ++i)
    y[i] = x[i] * factor;
}

// --- balance ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kBalanceIns[] = {"signal", "reference"};
constexpr std::string_view kBalanceLength[] = {"window length (s; 0.1 s is added)"};
constexpr Variant kBalance{{2, 1, 1, 0}, {{kBalanceIns, kSignalOut, kBalanceLength, {}}}};
// The glide from the applied factor to a new one: 1/512 of the way per sample, or 1/B of it at
// blocks longer than 512, so that it never passes the new factor.
constexpr int kGlideSamples = 512;
}  // namespace

Balance::Balance() : KitObject(kBalance) {
  useHelp("balance: scales the signal so that its RMS level follows the reference's.");
  replaceWindows(512);
}

bool Balance::replaceWindows(int64_t n) {
  // The lower bound keeps measure from dividing by zero. The upper bound lies one above the
  // maximum, so an oversized request still fails the next test while 2 * n cannot overflow.
  n = std::clamp<int64_t>(n, 1, LevelWindow::kMaxSamples + 1);
  if (n > LevelWindow::kMaxSamples ||
      windows_.grow(2 * n) == GrowableBuffer<float>::Grant::refused)
    return false;
  wanted_ = n;
  applyLength();
  return true;
}

void Balance::applyLength() {
  windows_.take();
  // One buffer holds both windows, so each can use at most half of it.
  length_ = std::min(wanted_, windows_.size() / 2);
  std::fill(windows_.data(), windows_.data() + 2 * length_, 0.0f);
  position_ = 0;
  // Only the measured factor returns to 1; applied_ stays, so the next block starts from the
  // factor last in use.
  factor_ = 1;
}

bool Balance::kin(float value, int port) {
  if (port != 0) return false;
  if (!(value > 0))
    return refuse("balance:: 1st controlinput: the length parameter can't be negative or zero");
  if (value > 10)
    return refuse(
        "balance:: 1st controlinput: preventing losing performance power: the given value is too "
        "big, the size is in seconds, not in samples.");
  // The added 0.1 s applies to every set length: 0.4 at 48000 Hz asks for about 24000 samples per
  // window.
  if (!replaceWindows(samplesOf(double(value) + 0.1, sampleRate_)))
    return refuse(
        "balance:: 1st controlinput: the buffer length (in seconds!) is too big, not enough "
        "memory available.");
  return false;
}

void Balance::setbuffersize(int n) {
  // A window as long as the block is taken to follow the block size, so the comparison must come
  // before blockSize changes.
  if (length_ == blockSize) replaceWindows(n);
  blockSize = n;
}

void Balance::reset() {
  std::fill(windows_.data(), windows_.data() + 2 * length_, 0.0f);
  factor_ = 1;
}

void Balance::measure() {
  double xs = 0, rs = 0;
  const float* signal = this->signal();
  const float* reference = this->reference();
  for (int64_t i = 0; i < length_; ++i) {
    xs += double(signal[i]) * signal[i];
    rs += double(reference[i]) * reference[i];
  }
  const double lx = std::sqrt(xs / double(length_)), lr = std::sqrt(rs / double(length_));
  // A silent signal gets a factor of 1 instead of a division by zero. With a signal level of 0.1
  // and a reference level of 0.3 the factor is 3.
  factor_ = lx == 0 ? 1.0f : float(lr / lx);
}

void Balance::process(float** in, float** out) {
  const float* x = in[0];
  const float* r = in[1];
  float* y = out[0];
  const int samples = blockSize;
  if (length_ < wanted_ && windows_.take()) applyLength();
  float* signal = this->signal();
  float* reference = this->reference();
  int64_t p = position_;
  // The factor is measured only when the windows wrap, so they then hold exactly the last length_
  // samples. A long window may go several blocks without a new factor; with one shorter than the
  // block, the last measurement counts. Both inputs are stored before any output is written, so an
  // output sharing a buffer with the reference does no harm.
  for (int i = 0; i < samples; ++i) {
    signal[p] = x[i];
    reference[p] = r[i];
    if (++p == length_) {
      p = 0;
      measure();
    }
  }
  position_ = p;
  float a = applied_;
  const float step = (factor_ - a) / float(std::max(samples, kGlideSamples));
  for (int i = 0; i < samples; ++i) {
    y[i] = x[i] * a;
    a += step;
  }
  applied_ = factor_;
}

// --- compressor -------------------------------------------------------------------------------

float compressorGain(float envelope, float previous, const CompressorCurve& c) {
  if (envelope < c.threshold) return 0;
  // An envelope exactly on the threshold keeps the gain it had, whether silent or open; this is
  // why the caller passes the last gain in.
  if (envelope == c.threshold) return previous;
  if (!(envelope >= c.lowKnee)) return 1;
  const double e = envelope, lo = c.lowKnee, hi = c.highKnee, inverse = 1.0 / c.ratio;
  // Between the knees a parabola bends the curve; above them it is a line of slope 1 / ratio. With
  // knees at 40 and 60 and a ratio of 2, an envelope of 50 gives 48.75, a gain of -1.25 dB or
  // 0.866. Both formulas give 55 at 60, so the curve has no step. Equal knees never reach the
  // division by hi - lo, since e is then not below hi.
  const double output = e < hi ? e + (inverse - 1) * (e - lo) * (e - lo) / (2 * (hi - lo))
                               : e * inverse + 0.5 * (1 - inverse) * (hi + lo);
  return float(exp2Of((output - e) * kLog2PerDb));
}

namespace {
constexpr std::string_view kCompressorSignals[] = {"signal", "side chain"};
constexpr std::string_view kCompressorIns[] = {
    "threshold (dB, full scale 90): below it the output is silent",
    "low knee (dB)",
    "high knee (dB)",
    "ratio",
    "attack time (s)",
    "release time (s)",
    "look-ahead time (s)"};
constexpr Variant kCompressor{{2, 1, 7, 0}, {{kCompressorSignals, kSignalOut, kCompressorIns, {}}}};
}  // namespace

Compressor::Compressor() : KitObject(kCompressor) {
  useHelp(
      "compressor: delays the signal by the look-ahead time and turns it down as the side "
      "chain's level (dB, full scale 90) passes the knees; silent below the threshold.");
  resizeLines(lookAhead_, sampleRate_, 7);
  recoefficient();
}

void Compressor::recoefficient() {
  // The share of a level difference the envelope covers per sample: an attack of 0.01 s at 48000
  // Hz gives 1/480.
  attackStep_ = 1.0 / (double(attack_) * sampleRate_);
  releaseStep_ = 1.0 / (double(release_) * sampleRate_);  // release 0: the envelope falls at once
}

bool Compressor::resizeLines(float lookAhead, float rate, int nth) {
  // At least one sample, so that the indexes have a slot to point to. The buffer is twice the
  // length: one half for the delayed audio, one for the level history.
  const int64_t n = std::max<int64_t>(1, samplesOf(lookAhead, rate));
  if (n > LevelWindow::kMaxSamples ||
      lines_.grow(2 * n) == GrowableBuffer<float>::Grant::refused) {
    return refusef(
        "compressor:: %s input: the look-ahead time is too long, not enough memory "
        "available.",
        ordinal(nth).data());
  }
  wanted_ = n;
  applyLength();
  return true;
}

void Compressor::applyLength() {
  // New lines are silent and start at their beginning.
  if (lines_.take()) signalIndex_ = levelIndex_ = 0;
  length_ = std::min(wanted_, capacity());
  // A shorter line keeps its memory; its indexes must lie within it.
  if (signalIndex_ >= length_) signalIndex_ = 0;
  if (levelIndex_ >= length_) levelIndex_ = 0;
}

bool Compressor::kin(float value, int port) {
  switch (port) {
    case 0:
      if (value < 0) return refuse("compressor:: 1st input: the threshold can't be negative.");
      curve_.threshold = value;
      break;
    case 1:
      // The knees are checked against each other's current value, so the order of messages
      // matters: to move both up past the old high knee, send the high knee first; to move both
      // below the old low knee, send the low knee first.
      if (value < curve_.threshold)
        return refuse("compressor:: 2nd input: the loknee can't be lower than the threshold.");
      if (value > curve_.highKnee)
        return refuse("compressor:: 2nd input: the loknee can't be higher than the hiknee");
      curve_.lowKnee = value;
      break;
    case 2:
      if (value < curve_.lowKnee)
        return refuse("compressor:: 3rd input: the hiknee can't be lower than the loknee.");
      curve_.highKnee = value;
      break;
    case 3:
      // The ratio is used as a divisor. A negative one makes the output fall as the input rises:
      // at -2, each dB above the high knee lowers the output by half a dB.
      if (value == 0)
        return refuse("compressor:: 4th input: the ratio can't be zero (it can be negative).");
      curve_.ratio = value;
      break;
    case 4:
      if (!(value > 0))
        return refuse("compressor:: 5th input: the attack time can't be negative or zero.");
      attack_ = value;
      recoefficient();
      break;
    case 5:
      if (value < 0) return refuse("compressor:: 6th input: the release time can't be negative.");
      release_ = value;
      recoefficient();
      break;
    case 6:
      if (!(value > 0))
        return refuse("compressor:: 7th input: the look-ahead time can't be negative or zero.");
      if (value > kMaxLookAhead)
        return refuse(
            "compressor:: 7th input: preventing losing performance power: the given value is too "
            "big, the size is in seconds, not in samples.");
      // The new time is stored only after the lines accept it, so a refused value leaves the old
      // look-ahead in force.
      if (!resizeLines(value, sampleRate_, 7)) return false;
      lookAhead_ = value;
      break;
    default:
      break;
  }
  return false;
}

void Compressor::setsamplerate(int rate) {
  if (rate <= 0) return;
  sampleRate_ = float(rate);
  recoefficient();
  try {
    resizeLines(lookAhead_, sampleRate_, 7);
  } catch (const Failure&) {
    length_ = wanted_ = capacity();  // the longest look-ahead there is memory for
    signalIndex_ = std::min(signalIndex_, length_ - 1);
    levelIndex_ = std::min(levelIndex_, length_ - 1);
    throw;
  }
}

void Compressor::reset() {
  // The whole buffer is cleared, not just the part in use, because a later, longer look-ahead may
  // reach the rest without new memory.
  std::fill(lines_.data(), lines_.data() + lines_.size(), 0.0f);
  signalIndex_ = levelIndex_ = 0;
}

void Compressor::process(float** in, float** out) {
  const float* x = in[0];
  const float* c = in[1];
  float* y = out[0];
  if (length_ < wanted_) applyLength();
  float* line = lines_.data();
  // The level history starts at the capacity, not at the length in use, so changing the length
  // within the same memory doesn't move it.
  float* history = lines_.data() + capacity();
  const int64_t n = length_;
  const double attack = attackStep_, release = releaseStep_;
  const double look = double(lookAhead_) * sampleRate_;
  const CompressorCurve curve = curve_;
  int64_t si = signalIndex_, li = levelIndex_;
  double envelope = envelope_, slope = slope_, target = target_;
  float gain = gain_;
  for (int i = 0; i < blockSize; ++i) {
    // Reading the slot before overwriting it delays the audio by exactly n samples; the level
    // history below works the same way, so old is the side-chain level that belongs to d.
    const float d = line[si];
    line[si] = x[i];
    if (++si == n) si = 0;
    // Full scale gives 90 and half of it about 83.98. Minus infinity from silence fails the
    // comparisons below that would let it into the slope.
    const float level = float(90 + kDbPerLog2 * log2Of(std::fabs(c[i])));
    const double old = history[li];
    history[li] = level;
    if (++li == n) li = 0;
    if (old > envelope) {
      // The envelope climbs towards the level now leaving the look-ahead: from 60 towards 80 with
      // a step of 1/480, the slope is 20/480 = 0.042 dB per sample.
      slope = (old - envelope) * attack;
    } else {
      target = look * slope;
      if (target < 0) target = 0;
    }
    // This comes after the attack branch and overrides its slope when the incoming level is lower
    // than the outgoing one but above target. From 80 down to 60 with a step of 1/4800, the slope
    // is -0.0042 dB per sample.
    if (level > target && level < old) slope = (level - old) * release;
    envelope += slope;
    // Written as a negation to catch NaN as well; it also turns the minus infinity that a release
    // time of 0 produces into 0.
    if (!(envelope >= 0)) envelope = 0;
    gain = compressorGain(float(envelope), gain, curve);
    y[i] = gain * d;
  }
  signalIndex_ = si;
  levelIndex_ = li;
  envelope_ = envelope;
  slope_ = slope;
  target_ = target;
  gain_ = gain;
}

// --- registration -----------------------------------------------------------------------------

namespace {
// The same make template serves both kinds of constructor: Rms takes the object context, because
// it sends its level through the host, while the others take no arguments.
constexpr ObjectRow kRows[] = {
    {"rms", make<Rms>},
    {"gain", make<Gain>},
    {"balance", make<Balance>},
    {"compressor", make<Compressor>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kDynamicsObjects{kRows, __FILE__};

}  // namespace vek
