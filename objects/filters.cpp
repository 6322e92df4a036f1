/*
 * Turns control inputs into filter coefficients and runs audio blocks, or single control values
 * for the Butterworth filters, through the recursions they define. Inputs arrive in kin, which
 * stores them and either computes the coefficients at once or sets a dirty flag that the next
 * block acts on. The delayed samples stay in members between blocks, so each block continues where
 * the last one stopped. The Butterworth core serves two users: the four Butterworth objects and
 * the noise low-pass inside FilterQ. FilterQ also runs a second cascade on that noise and derives
 * its output gain from the peak it finds. A table at the end ties each object name to its factory.
 */
#include "objects/filters.h"

#include <algorithm>
#include <cmath>

#include "engine/object_registry.h"
#include "objects/butterworth_recursion.h"

namespace vek {

namespace {

constexpr std::string_view kSignal[] = {"signal"};
constexpr double kPiD = 3.14159265358979323846;

}  // namespace

// --- lopass, hipass, bandpass, bandstop -----------------------------------------------------

double ButterworthCore::limitedFrequency(double value) const {
  // At 44100 Hz the range is 10 to 22040 Hz. The inner max keeps the upper bound from falling
  // below the lower one at very low rates, which std::clamp does not allow.
  return std::clamp(value, 10.0, std::max(10.0, rate_ / 2 - 10));
}

bool ButterworthCore::setFrequency(float value) {
  if (value < 0) return refuse("Error: the cut-off frequency can't be negative.");
  if (!(value >= 0)) return true;  // NaN would poison the recursion for good
  // The unlimited value is kept for setRate: 23000 Hz gives a target of 22040 at a rate of 44100,
  // but the full 23000 once the rate is 48000.
  rawFrequency_ = value;
  target_ = limitedFrequency(value);
  // The coefficients are left alone here; runBlock glides to the target and step jumps to it.
  dirty_ = true;
  return true;
}

// The 5 Hz floor comes last: lowered under a centre frequency near the Nyquist frequency the
// width would otherwise reach 0 or below (an infinite or an unstable pole).
void ButterworthCore::limitBandwidth() {
  bandwidth_ = std::max(bandwidth_, 5.0);
  // Leaves 40 Hz between centre frequency plus bandwidth and the Nyquist frequency: at 44100 Hz
  // with a centre of 6000 the width is at most 16010. It uses the current frequency, not the
  // target of a glide.
  bandwidth_ = std::min(bandwidth_, rate_ / 2 - 40 - current_);
  bandwidth_ = std::max(bandwidth_, 5.0);
}

bool ButterworthCore::setBandwidth(float value) {
  if (value < 0) return refuse("Error: the bandwidth parameter can't be negative.");
  if (!(value >= 0)) return true;
  rawBandwidth_ = value;
  bandwidth_ = value;
  limitBandwidth();
  // Unlike the frequency, a new bandwidth takes effect at once, without a glide.
  recompute();
  return true;
}

// The raw values are taken again under the new rate. The current frequency is kept inside the
// new range too: a glide from above the new Nyquist frequency would pass through unstable
// coefficients.
void ButterworthCore::setRate(int rate) {
  rate_ = rate;
  current_ = limitedFrequency(current_);
  target_ = limitedFrequency(target_);
  // A negative raw value means that no frequency was ever received, and the limited default stays.
  // Otherwise this marks the core dirty, so the frequency moves to its new target from the next
  // block or step on.
  if (rawFrequency_ >= 0) setFrequency(float(rawFrequency_));
  if (kind_ == bandPass || kind_ == bandStop) {
    if (rawBandwidth_ >= 0) bandwidth_ = rawBandwidth_;
    limitBandwidth();
  }
  // Needed even when no frequency is pending, because every coefficient formula contains the rate.
  recompute();
}

// Computes the coefficients from the current frequency, bandwidth and rate by the tangent mapping
// of the bilinear transform. Each case divides by its leading denominator term, which is why a0_
// is computed first and multiplied into the others.
void ButterworthCore::recompute() {
  const double sqrt2 = std::sqrt(2.0);
  switch (kind_) {
    case lowPass: {
      // A cut-off at a quarter of the rate gives c = 1, so a0 = 0.293, a1 = 0.586, b1 = 0 and b2 =
      // 0.172; the feedforward sum equals 1 + b1 + b2, which is unity gain at DC.
      const double c = 1 / std::tan(kPiD * current_ / rate_);
      a0_ = 1 / (1 + sqrt2 * c + c * c);
      a1_ = 2 * a0_;
      a2_ = a0_;
      b1_ = 2 * (1 - c * c) * a0_;
      b2_ = (1 - sqrt2 * c + c * c) * a0_;
      break;
    }
    case highPass: {
      const double c = std::tan(kPiD * current_ / rate_);
      a0_ = 1 / (1 + sqrt2 * c + c * c);
      a1_ = -2 * a0_;
      a2_ = a0_;
      b1_ = 2 * (c * c - 1) * a0_;
      b2_ = (1 - sqrt2 * c + c * c) * a0_;
      break;
    }
    case bandPass: {
      // The bandwidth alone sets the pole radius and the centre frequency only enters d. With 1500
      // Hz at 44100, c is about 9.32 and b2 about 0.81; as the width nears 0, b2 nears 1 and the
      // poles approach the unit circle.
      const double c = 1 / std::tan(kPiD * bandwidth_ / rate_);
      const double d = 2 * std::cos(2 * kPiD * current_ / rate_);
      a0_ = 1 / (1 + c);
      a1_ = 0;
      a2_ = -a0_;
      b1_ = -c * d * a0_;
      b2_ = (c - 1) * a0_;
      break;
    }
    case bandStop: {
      const double c = std::tan(kPiD * bandwidth_ / rate_);
      const double d = 2 * std::cos(2 * kPiD * current_ / rate_);
      a0_ = 1 / (1 + c);
      // a1 equals b1 and a2 equals a0, which puts the zeros on the unit circle at the centre
      // frequency: full rejection there, unity gain at DC.
      a1_ = -d * a0_;
      a2_ = a0_;
      b1_ = -d * a0_;
      b2_ = (1 - c) * a0_;
      break;
    }
  }
}

void ButterworthCore::runBlock(const float* in, float* out, int samples) {
  if (dirty_) {
    // A sweep from 6000 to 11000 Hz takes three blocks: 8000, 10000, then 11000. The flag is
    // cleared only by the branch that lands on the target, so a distance of exactly 2000 needs one
    // more block to settle.
    if (std::fabs(target_ - current_) >= 2000) {
      current_ += target_ > current_ ? 2000 : -2000;  // the sweep goes on next block
    } else {
      current_ = target_;
      dirty_ = false;
    }
    recompute();
  }
  History h{x1_, x2_, y1_, y2_};
  runRecursion({a0_, a1_, a2_, b1_, b2_}, h, in, out, samples);
  x1_ = h.x1;
  x2_ = h.x2;
  y1_ = h.y1;
  y2_ = h.y2;
}

float ButterworthCore::step(float x) {
  if (dirty_) {
    current_ = target_;
    dirty_ = false;
    recompute();
  }
  const double y = recursionStep({a0_, a1_, a2_, b1_, b2_}, x, x1_, x2_, y1_, y2_);
  // The older samples move first; the other order would overwrite x1_ and y1_ before they were
  // passed on. The output is kept in double and only the returned value is rounded to float.
  x2_ = x1_;
  x1_ = x;
  y2_ = y1_;
  y1_ = y;
  return float(y);
}

namespace {
constexpr std::string_view kCutoffIn[] = {"cut-off frequency (Hz)"};
constexpr std::string_view kCutoffSignalIns[] = {"cut-off frequency (Hz)", "signal"};
constexpr std::string_view kBandIns[] = {"centre frequency (Hz)", "bandwidth (Hz)", "signal"};
// Two forms: an audio signal with the cut-off as control input, or all at control rate, where the
// signal is the control input after the cut-off and the result a control output.
constexpr Variant kPassVariants[] = {
    {{1, 1, 1, 0}, {{kSignal, kSignal, kCutoffIn, {}}}, 0},
    {{0, 0, 2, 1}, {{{}, {}, kCutoffSignalIns, kSignal}}, 1},
};
constexpr Variant kBandVariants[] = {
    {{1, 1, 2, 0}, {{kSignal, kSignal, std::span(kBandIns).first(2), {}}}, 0},
    {{0, 0, 3, 1}, {{{}, {}, kBandIns, kSignal}}, 1},
};
// Indexed by ButterworthCore::Kind, so the order must follow that enum.
constexpr std::string_view kButterworthHelp[] = {
    "lopass: a two-pole Butterworth low-pass filter; the input sets the cut-off frequency.",
    "hipass: a two-pole Butterworth high-pass filter; the input sets the cut-off frequency.",
    "bandpass: a two-pole Butterworth band-pass filter with centre frequency and bandwidth.",
    "bandstop: a two-pole Butterworth band-stop filter with centre frequency and bandwidth.",
};
}  // namespace

Butterworth::Butterworth(ButterworthCore::Kind kind)
    : RatedObject(kind == ButterworthCore::bandPass || kind == ButterworthCore::bandStop
                      ? std::span<const Variant>(kBandVariants)
                      : std::span<const Variant>(kPassVariants)),
      core_(kind),
      band_(kind == ButterworthCore::bandPass || kind == ButterworthCore::bandStop) {
  useHelp(kButterworthHelp[kind]);
}

// Returns true only when a signal value arrives in the control-rate form, where value_ then holds
// a new result for kout. Setting a frequency or bandwidth returns false and produces no output.
bool Butterworth::kin(float value, int port) {
  const int signalPort = band_ ? 2 : 1;
  if (port == 0) {
    core_.setFrequency(value);
  } else if (band_ && port == 1) {
    core_.setBandwidth(value);
  } else if (port == signalPort && mode() == 1) {
    value_ = core_.step(value);
    return true;
  }
  return false;
}

// --- filt -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kFiltIns[] = {
    "frequency (Hz)", "resonance (Q x 8)",
    "type: 0 low, 1 high, 2 band, 3 notch, 4 high shelf, 5 low shelf, 6 peak", "gain (dB)",
    "shelf steepness (S x 20)"};
constexpr Variant kFilt{{1, 1, 5, 0}, {{kSignal, kSignal, kFiltIns, {}}}};
}  // namespace

Filt::Filt() : RatedObject(kFilt) {
  useHelp(
      "filt: the equaliser-cookbook biquad: low-pass, high-pass, band-pass, notch, high and low "
      "shelf, peaking.");
}

bool Filt::kin(float value, int port) {
  if (!std::isfinite(value)) return false;  // NaN would poison the recursion for good
  const double v = value;
  switch (port) {
    case 0:
      frequency_ = std::clamp(std::fabs(v), 1.0, 22000.0);
      break;
    case 1:
      // An input of 8 is a Q of 1. The floor keeps the division by q_ in recompute finite when the
      // input is 0.
      q_ = std::max(std::fabs(v) * 0.125, 0.001);
      break;
    case 2:
      if (!(v >= 0 && v <= 6)) return refuse("filt:: 3rd input: type must between 0 and 6");
      // The fraction is dropped, so 2.9 selects type 2, while 6.5 has already been refused by the
      // range test.
      type_ = int(v);
      break;
    case 3:
      gain_ = v;
      break;
    case 4:
      if (!(v > 0.0001 && v <= 50))
        return refuse("filt:: 5th input: steepness must be between 0 and 50");
      // An input of 20 is a steepness of 1, and the largest input, 50, is 2.5. The lower bound
      // keeps the division by slope_ in recompute away from 0.
      slope_ = v * 0.05;
      break;
    default:
      return false;
  }
  dirty_ = true;
  return false;
}

void Filt::recompute() {
  const double rate = sampleRate_;
  // Above half the rate the poles leave the unit circle; 22000 Hz is close enough to it from
  // 44.1 kHz on, lower rates get a margin of 0.01 of the rate.
  const double f = rate < 44100 ? std::min(frequency_, 0.49 * rate) : frequency_;
  // A gain of 12 dB gives 1.995. Only the shelves and the peak use it; at 0 dB it is 1 and their
  // numerators equal their denominators, so the signal passes unchanged.
  const double a = std::pow(10.0, gain_ / 40);  // sqrt(10^(gain / 20))
  const double w0 = 2 * kPiD * f / rate;
  const double cs = std::cos(w0), sn = std::sin(w0);
  const double alpha = sn / (2 * q_);
  // A steepness beyond what the gain allows makes the radicand negative (its root NaN, which
  // would stay in the state for good): such a shelf is the steepest one without overshoot,
  // S = 1, whose radicand is 2A.
  double radicand = (a * a + 1) / slope_ - (a - 1) * (a - 1);
  // With 24 dB and a steepness of 2.5, a is 3.98 and the radicand 6.74 - 8.89 = -2.15, which
  // becomes 7.96. The negated test would catch a NaN as well.
  if (!(radicand > 0)) radicand = 2 * a;
  const double beta = std::sqrt(radicand) * sn;
  double b0, b1, b2, a0, a1, a2;
  switch (type_) {
    case 0:
      b0 = (1 - cs) / 2, b1 = 1 - cs, b2 = (1 - cs) / 2;
      a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case 1:
      b0 = (1 + cs) / 2, b1 = -(1 + cs), b2 = (1 + cs) / 2;
      a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case 2:
      b0 = alpha, b1 = 0, b2 = -alpha;
      a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case 3:
      b0 = 1, b1 = -2 * cs, b2 = 1;
      a0 = 1 + alpha, a1 = -2 * cs, a2 = 1 - alpha;
      break;
    case 4:
      b0 = a * ((a + 1) + (a - 1) * cs + beta);
      b1 = -2 * a * ((a - 1) + (a + 1) * cs);
      b2 = a * ((a + 1) + (a - 1) * cs - beta);
      a0 = (a + 1) - (a - 1) * cs + beta;
      a1 = 2 * ((a - 1) - (a + 1) * cs);
      a2 = (a + 1) - (a - 1) * cs - beta;
      break;
    case 5:
      b0 = a * ((a + 1) - (a - 1) * cs + beta);
      b1 = 2 * a * ((a - 1) - (a + 1) * cs);
      b2 = a * ((a + 1) - (a - 1) * cs - beta);
      a0 = (a + 1) + (a - 1) * cs + beta;
      a1 = -2 * ((a - 1) + (a + 1) * cs);
      a2 = (a + 1) + (a - 1) * cs - beta;
      break;
    // Type 6, the peak: kin lets no type outside 0 to 6 through.
    default:
      b0 = 1 + alpha * a, b1 = -2 * cs, b2 = 1 - alpha * a;
      a0 = 1 + alpha / a, a1 = -2 * cs, a2 = 1 - alpha / a;
      break;
  }
  // The recursion assumes a coefficient of 1 on the current output, hence the division by a0.
  b0_ = b0 / a0;
  b1_ = b1 / a0;
  b2_ = b2 / a0;
  a1_ = a1 / a0;
  a2_ = a2 / a0;
  dirty_ = false;
}

// The Butterworth filters' recursion: the feedforward coefficients b, the feedback ones a.
void Filt::process(float** in, float** out) {
  // However many inputs changed since the last block, the coefficients are computed once, and the
  // frequency jumps instead of gliding.
  if (dirty_) recompute();
  History h{x1_, x2_, y1_, y2_};
  runRecursion({b0_, b1_, b2_, a1_, a2_}, h, in[0], out[0], blockSize);
  x1_ = h.x1;
  x2_ = h.x2;
  y1_ = h.y1;
  y2_ = h.y2;
}

// --- biquad ---------------------------------------------------------------------------------

namespace {
constexpr std::string_view kBiquadIns[] = {"b0", "b1", "b2", "a1", "a2"};
constexpr Variant kBiquad{{1, 1, 5, 0}, {{kSignal, kSignal, kBiquadIns, {}}}};
}  // namespace

Biquad::Biquad() : KitObject(kBiquad) {
  useHelp(
      "biquad: y = b0 x + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2], with the coefficients "
      "as given.");
}

bool Biquad::kin(float value, int port) {
  // The order must match the input names in kBiquadIns. All five start at 0, so the output is
  // silent until a feedforward coefficient arrives.
  double* coefficients[] = {&b0_, &b1_, &b2_, &a1_, &a2_};
  if (port >= 0 && port < 5) *coefficients[port] = value;
  return false;
}

void Biquad::process(float** in, float** out) {
  const double b0 = b0_, b1 = b1_, b2 = b2_, a1 = a1_, a2 = a2_;
  double s1 = s1_, s2 = s2_;
  const float* input = in[0];
  float* output = out[0];
  const int samples = blockSize;
  for (int i = 0; i < samples; ++i) {
    const double x = input[i];
    const double y = b0 * x + s1;
    // s1 needs the s2 of the previous sample, so it is updated first. With b0 = b1 = 0.5 and the
    // rest 0, the input 1, 0, 0 gives 0.5, 0.5, 0.
    s1 = s2 - a1 * y + b1 * x;
    s2 = b2 * x - a2 * y;
    output[i] = float(y);
  }
  s1_ = s1;
  s2_ = s2;
}

// --- filterQ --------------------------------------------------------------------------------

namespace {
constexpr std::string_view kFilterQIns[] = {
    "frequency (Hz)", "resonance", "mode: 0 low, 1 high, 2 band, 3 notch", "stages (1 to 8)"};
constexpr Variant kFilterQ{{1, 1, 4, 0}, {{kSignal, kSignal, kFilterQIns, {}}}};
constexpr int64_t kMeasuredSamples = 22050;
}  // namespace

// Runs the buffer through one stage after another, each reading what the one before wrote. The
// update order is part of the filter: low takes the old band, high the new low, and band the new
// high. With fc = 0.5 and damping 1, an input of 1, 1 from rest gives low 0 then 0.25, and band
// 0.5 then 0.625. The mode is a template parameter, so it isn't tested for each sample.
template <int kMode>
void FilterQ::Cascade::runStages(float* buffer, int samples) {
  const double fc = f, damping = q;
  for (int s = 0; s < stages; ++s) {
    Stage st = stage[s];
    for (int i = 0; i < samples; ++i) {
      st.low += fc * st.band;
      st.high = double(buffer[i]) - st.low - damping * st.band;
      st.band += fc * st.high;
      const double y = kMode == 0   ? st.low
                       : kMode == 1 ? st.high
                       : kMode == 2 ? st.band
                                    : st.high + st.low;
      buffer[i] = float(y);
    }
    stage[s] = st;
  }
}

void FilterQ::Cascade::run(const float* in, float* out, int samples) {
  for (int i = 0; i < samples; ++i)
    out[i] = in[i] + kAntiDenormal;
  switch (mode) {
    case 0:
      return runStages<0>(out, samples);
    case 1:
      return runStages<1>(out, samples);
    case 2:
      return runStages<2>(out, samples);
    default:
      return runStages<3>(out, samples);
  }
}

FilterQ::FilterQ() : RatedObject(kFilterQ) {
  useHelp(
      "filterQ: resonant state-variable filter stages in series (low, high, band or notch), "
      "its level kept even by measuring its response to noise.");
  // The core starts at 6000 Hz and glides through 4000 and 2000 to 1300, arriving on its third
  // block, which is the first one whose peak counts.
  noiseFilter_.setFrequency(1300);
  noise_.assign(std::size_t(blockSize), 0.0f);
  retune();
  redamp();
}

void FilterQ::retune() {
  // Capped at half the rate, so the coefficient stays at or below pi / 4; 6000 Hz at 44100 gives
  // 0.214. The probe gets the same value, as its peak must stand for the audible cascade.
  const double f = std::min(frequency_, double(sampleRate_) / 2);
  cascade_.f = probe_.f = kPiD / 2 * f / double(sampleRate_);
}

void FilterQ::redamp() {
  // The resonance is shared out among the stages: 8 over two stages gives r = 1 and a damping of
  // 0.5, over four stages r = 0.5 and 0.667. More resonance means less damping.
  const double r = resonance_ == 0 ? 0.00001 : resonance_ / (4 * cascade_.stages);
  cascade_.q = probe_.q = std::min(1 / (r + 1), 0.9999);
}

void FilterQ::restartMeasurement() {
  // Starting at 1 rather than 0 limits the gain to 0.7, however quiet the probe's response is.
  peak_ = 1;
  measured_ = 0;
}

bool FilterQ::kin(float value, int port) {
  if (!std::isfinite(value)) return false;  // NaN would poison the stages for good
  const double v = std::fabs(double(value));
  switch (port) {
    case 0:
      frequency_ = v;
      retune();
      break;
    case 1:
      resonance_ = v;
      redamp();
      break;
    case 2:
      // Values from 4 up become 3 before rounding, which keeps lround in range; the outer min
      // catches 3.5 to 4, which would round to 4.
      cascade_.mode = probe_.mode = std::min(int(std::lround(v < 4 ? v : 3)), 3);
      break;
    case 3: {
      const int stages = int(std::lround(std::clamp(v, 1.0, double(kMaxStages))));
      cascade_.stages = probe_.stages = stages;
      // Only the stages beyond the new count are cleared. The running ones keep their state, and a
      // stage added later starts from rest.
      cascade_.clear(stages);
      probe_.clear(stages);
      // The damping depends on the stage count, so it has to follow the change.
      redamp();
      break;
    }
    default:
      return false;
  }
  restartMeasurement();
  return false;
}

// Command thread, with processing paused: the noise block follows the block size.
void FilterQ::setbuffersize(int n) {
  blockSize = n;
  noise_.assign(std::size_t(std::max(n, 0)), 0.0f);
}

void FilterQ::rateChanged() {
  noiseFilter_.setRate(sampleRate_);
  retune();
}

// Passes one block of noise through the low-pass and the probe, in place. When `counts` is false
// the filter states advance but the peak is left as it was.
void FilterQ::measure(bool counts) {
  const int samples = int(noise_.size());
  float* noise = noise_.data();
  Random15 random = random_;
  for (int i = 0; i < samples; ++i)
    noise[i] = (float(random.next()) / 32767 - 0.5f) * 2;
  random_ = random;
  noiseFilter_.runBlock(noise, noise, samples);
  probe_.run(noise, noise, samples);
  if (!counts) return;
  double peak = peak_;
  for (int i = 0; i < samples; ++i)
    peak = std::max(peak, double(std::fabs(noise[i])));
  peak_ = peak;
}

void FilterQ::process(float** in, float** out) {
  const int samples = blockSize;
  float* y = out[0];
  cascade_.run(in[0], y, samples);
  if (measured_ < kMeasuredSamples) {
    // Only the first block after a change pays for three probe blocks; the warm-up ones aren't
    // counted in measured_.
    if (measured_ == 0) {
      measure(false);  // two blocks warm the probe up after a change
      measure(false);
    }
    measure(true);
    measured_ += samples;
    // The peak can only grow during a measurement, so the gain falls or holds from block to block:
    // a peak of 3.5 gives 0.2. After kMeasuredSamples the probe stops and the last gain stays.
    gain_ = 0.7 / peak_;
  }
  const float g = float(gain_);
  for (int i = 0; i < samples; ++i)
    y[i] *= g;
}

// --- registration -----------------------------------------------------------------------------

namespace {
// The kind is a template argument, so each table row can name a plain function that takes only the
// context.
template <ButterworthCore::Kind kKind>
std::unique_ptr<PatchObject> makeButterworth(const ObjectContext&) {
  return std::make_unique<Butterworth>(kKind);
}

constexpr ObjectRow kRows[] = {
    {"lopass", makeButterworth<ButterworthCore::lowPass>},
    {"hipass", makeButterworth<ButterworthCore::highPass>},
    {"bandpass", makeButterworth<ButterworthCore::bandPass>},
    {"bandstop", makeButterworth<ButterworthCore::bandStop>},
    {"filt", make<Filt>},
    {"biquad", make<Biquad>},
    {"filterQ", make<FilterQ>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kFilterObjects{kRows, __FILE__};

}  // namespace vek
