/*
 * Turns 15-bit draws of one shared random source into uniform, linear, exponential and Gaussian
 * values and Poisson event trains, and lists the objects under their patch names. In the
 * control-rate objects kin computes a result and raises a flag; kout hands the result out once and
 * lowers the flag. The audio-rate noise objects reserve a block's draws in one step and spend them
 * sample by sample. The Poisson trains draw one at a time, since how many draws a block needs
 * depends on where its events fall. The logarithm and cosine factors come from tables indexed by
 * the draw itself.
 */
#include "objects/noise.h"

#include <algorithm>
#include <cmath>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "engine/random15.h"
#include "objects/interpolated_read.h"

namespace vek {

namespace {

// One more than the highest draw, because a draw indexes the tables directly and kMax itself can
// occur.
constexpr int kDraws = Random15::kMax + 1;

// The formulas' transcendental factors for every possible draw, built on first use (an object's
// constructor, on the command thread).
struct DrawTables {
  // From 0 at the highest draw to about 10.4 at draws 0 and 1, which share an entry; an
  // exponential value therefore stays below about 10.4 times its mean.
  float negLog[kDraws];
  // At most about 4.56, the square root of 2 * 10.4, which bounds how many deviations a Gaussian
  // value can lie from its mean.
  float radius[kDraws];
  // Indexed by the draw without raising 0 to 1: the cosine is finite there, and draw 0 gives
  // exactly 1.
  float cosine[kDraws];

  // A function-local static: the first call fills the tables, and the language makes concurrent
  // first calls wait for that one to finish.
  static const DrawTables& instance() {
    static const DrawTables tables;
    return tables;
  }

 private:
  DrawTables() {
    for (int r = 0; r < kDraws; ++r) {
      // Draw 0 would make u zero and its logarithm infinite, so it takes the value of draw 1.
      const double u = NoiseDraw::uniform(std::max(r, 1));
      // u of the highest draw rounds a hair above 1: its logarithm is read as 0.
      const double l = std::max(0.0, -std::log(u));
      negLog[r] = float(l);
      radius[r] = float(std::sqrt(2 * l));
      cosine[r] = float(std::cos(double(kTwoPi) * double(NoiseDraw::uniform(r))));
    }
  }
};

// Maps u from 0 ... 1 onto -amplitude ... amplitude: with amplitude 2, draw 0 gives (0 - 0.5) * 2
// * 2 = -2. A negative amplitude merely mirrors the range.
float uniformValue(float amplitude) {
  return (NoiseDraw::uniform(NoiseDraw::next()) - 0.5f) * 2.0f * amplitude;
}

// The two-draw values, from `draw()`: the shared source, or a block's draws taken at once.
template <class Draw>
float linearFrom(float a, float b, Draw&& draw) {
  // Taking the smaller of two uniform values favours the low end: with a = 0, b = 10, u1 = 0.7 and
  // u2 = 0.2 the result is 2. Nothing requires a < b; the values crowd towards a either way. Each
  // call spends exactly two draws, which the audio caller's reservation relies on.
  const float u1 = NoiseDraw::uniform(draw());
  const float u2 = NoiseDraw::uniform(draw());
  return a + (b - a) * std::min(u1, u2);
}

// The draws are taken in separate statements because C++ leaves the order of operands within one
// expression open, and swapping them would change the value. The highest draw as r1 has radius 0
// and so gives the mean itself, whatever r2 is.
template <class Draw>
float gaussFrom(float mean, float deviation, Draw&& draw) {
  const int r1 = draw();  // u1 before u2
  const int r2 = draw();
  return mean + deviation * NoiseDraw::gaussRadius(r1) * NoiseDraw::cycleCos(r2);
}

float linearValue(float a, float b) {
  return linearFrom(a, b, NoiseDraw::next);
}

float gaussValue(float mean, float deviation) {
  return gaussFrom(mean, deviation, NoiseDraw::next);
}

constexpr std::string_view kValueOut[] = {"random value"};
constexpr std::string_view kNoiseOut[] = {"noise"};
constexpr std::string_view kEventOut[] = {"1 at an event, else 0"};
constexpr std::string_view kEventSignal[] = {"1 at an event sample, else 0"};

}  // namespace

// The draw is used as an index without a check, so r must lie in 0 ... kMax; the same holds for
// gaussRadius and cycleCos.
float NoiseDraw::negLog(int r) {
  return DrawTables::instance().negLog[r];
}
float NoiseDraw::gaussRadius(int r) {
  return DrawTables::instance().radius[r];
}
float NoiseDraw::cycleCos(int r) {
  return DrawTables::instance().cosine[r];
}
// Advances the source that all generators share, so adding or dropping a call here shifts the
// values that later callers receive.
int NoiseDraw::next() {
  return sharedRandom().next();
}

// With a mean of 0.01 s, a rate of 44100 and draw 0, the sum is 1 + 10.397 * 441, about 4586.2,
// and the countdown 4586. The comparison is written so that NaN fails it and falls to 1, as do
// results below 1.
int64_t poissonCountdown(int r, double mean, double rate) {
  const double n = std::floor(1 + double(NoiseDraw::negLog(r)) * mean * rate);
  return n >= 1 ? saturatingInt64(n) : 1;  // NaN too
}

// --- uniform ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kAmplitudeIn[] = {"amplitude; each value triggers"};
constexpr std::string_view kAmplitudeSignal[] = {"amplitude"};
// The four counts are signal inputs, signal outputs, control inputs and control outputs, and the
// four name lists follow the same order. Each count has to match its list and the ports that kin,
// kout and process use.
constexpr Variant kKRand{{0, 0, 1, 1}, {{{}, {}, kAmplitudeIn, kValueOut}}};
constexpr Variant kARand{{1, 1, 0, 0}, {{kAmplitudeSignal, kNoiseOut, {}, {}}}};
}  // namespace

KRand::KRand(bool initRate) : KitObject(kKRand) {
  useHelp(initRate ? "irand: a uniform random value between -amplitude and amplitude."
                   : "krand: a uniform random value between -amplitude and amplitude.");
  DrawTables::instance();
}

// A second amplitude arriving before kout replaces the waiting value, though its predecessor has
// already spent a draw.
bool KRand::kin(float value, int port) {
  if (port != 0) return false;
  value_ = uniformValue(value);
  fresh_ = true;
  return true;
}

// Without a fresh value it returns false and leaves *value untouched.
bool KRand::kout(float* value, int) {
  if (!fresh_) return false;
  fresh_ = false;
  *value = value_;
  return true;
}

ARand::ARand() : KitObject(kARand) {
  useHelp("arand: uniform noise between -amplitude and amplitude, the amplitude as a signal.");
}

// The audio variants take their block's draws from the shared source at once (one atomic step,
// not one a sample): the same values in the same order.
void ARand::process(float** in, float** out) {
  const float* amplitude = in[0];
  float* y = out[0];
  // The count reserved must equal the draws the loop spends: one per sample here.
  Random15 draws = sharedRandom().reserve(uint32_t(blockSize));
  for (int i = 0; i < blockSize; ++i)
    y[i] = (NoiseDraw::uniform(draws.next()) - 0.5f) * 2.0f * amplitude[i];
}

// --- linear -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kLinearIns[] = {"lower bound a", "upper bound b", "trigger"};
constexpr std::string_view kLinearSignals[] = {"lower bound a", "upper bound b"};
constexpr Variant kKLinRand{{0, 0, 3, 1}, {{{}, {}, kLinearIns, kValueOut}}};
constexpr Variant kALinRand{{2, 1, 0, 0}, {{kLinearSignals, kNoiseOut, {}, {}}}};
}  // namespace

KLinRand::KLinRand(bool initRate) : KitObject(kKLinRand) {
  useHelp(initRate ? "ilinrand: a random value from a to b, most likely near a, falling linearly."
                   : "klinrand: a random value from a to b, most likely near a, falling linearly.");
}

// The bounds are only stored; port 2 computes, whatever number arrives there, so new bounds take
// effect at the next trigger.
bool KLinRand::kin(float value, int port) {
  switch (port) {
    case 0:
      low_ = value;
      return false;
    case 1:
      high_ = value;
      return false;
    case 2:
      value_ = linearValue(low_, high_);
      fresh_ = true;
      return true;
    default:
      return false;
  }
}

bool KLinRand::kout(float* value, int) {
  if (!fresh_) return false;
  fresh_ = false;
  *value = value_;
  return true;
}

ALinRand::ALinRand() : KitObject(kALinRand) {
  useHelp("alinrand: noise from a to b, most likely near a, falling linearly; a and b as signals.");
}

void ALinRand::process(float** in, float** out) {
  const float* a = in[0];
  const float* b = in[1];
  float* y = out[0];
  // Two draws per sample, because linearFrom calls its source twice: a block of 64 reserves 128.
  Random15 draws = sharedRandom().reserve(2 * uint32_t(blockSize));
  for (int i = 0; i < blockSize; ++i)
    y[i] = linearFrom(a[i], b[i], [&] { return draws.next(); });
}

// --- exponential ------------------------------------------------------------------------------

namespace {
constexpr std::string_view kMeanIn[] = {"mean (above 0); each value triggers"};
constexpr std::string_view kMeanSignal[] = {"mean"};
constexpr Variant kKExpRand{{0, 0, 1, 1}, {{{}, {}, kMeanIn, kValueOut}}};
constexpr Variant kAExpRand{{1, 1, 0, 0}, {{kMeanSignal, kNoiseOut, {}, {}}}};
}  // namespace

KExpRand::KExpRand(bool initRate)
    : KitObject(kKExpRand),
      refusal_(initRate ? "iexprand:: the mean must be greater than zero."
                        : "kexprand:: the mean must be greater than zero.") {
  useHelp(initRate ? "iexprand: an exponentially distributed random value with the given mean."
                   : "kexprand: an exponentially distributed random value with the given mean.");
  // Builds the tables now, so that the first value to arrive does not have to wait for them.
  DrawTables::instance();
}

bool KExpRand::kin(float value, int port) {
  if (port != 0) return false;
  // Written as a negation so that NaN is refused along with zero and negative means. A refusal
  // comes before the draw, so it neither advances the shared source nor disturbs a value still
  // waiting.
  if (!(value > 0)) return refuse(refusal_);
  value_ = NoiseDraw::negLog(NoiseDraw::next()) * value;
  fresh_ = true;
  return true;
}

bool KExpRand::kout(float* value, int) {
  if (!fresh_) return false;
  fresh_ = false;
  *value = value_;
  return true;
}

AExpRand::AExpRand() : KitObject(kAExpRand) {
  useHelp(
      "aexprand: exponentially distributed noise, the mean as a signal (0 where it is not "
      "above 0).");
  DrawTables::instance();
}

void AExpRand::process(float** in, float** out) {
  const float* mean = in[0];
  float* y = out[0];
  // Fetched once per block, which keeps the static's initialisation check out of the sample loop.
  const DrawTables& t = DrawTables::instance();
  Random15 draws = sharedRandom().reserve(uint32_t(blockSize));
  for (int i = 0; i < blockSize; ++i) {
    const float m = mean[i];
    const float l = t.negLog[draws.next()];  // a draw for every sample, as for the others
    y[i] = m > 0 ? l * m : 0.0f;
  }
}

// --- Gaussian ---------------------------------------------------------------------------------

namespace {
constexpr std::string_view kGaussIns[] = {"mean", "variance (above 0)", "trigger"};
constexpr std::string_view kGaussSignals[] = {"mean", "variance"};
constexpr Variant kKGaussRand{{0, 0, 3, 1}, {{{}, {}, kGaussIns, kValueOut}}};
constexpr Variant kAGaussRand{{2, 1, 0, 0}, {{kGaussSignals, kNoiseOut, {}, {}}}};
}  // namespace

KGaussRand::KGaussRand(bool initRate)
    : KitObject(kKGaussRand),
      refusal_(initRate ? "igaussrand:: 2nd input:: the variance must be positive."
                        : "kgaussrand:: 2nd input:: the variance must be positive.") {
  useHelp(initRate ? "igaussrand: a normally distributed random value (mean, variance)."
                   : "kgaussrand: a normally distributed random value (mean, variance).");
  DrawTables::instance();
}

bool KGaussRand::kin(float value, int port) {
  switch (port) {
    case 0:
      mean_ = value;
      return false;
    case 1:
      // A refused variance leaves the previous deviation in force, and later triggers go on using
      // it.
      if (!(value > 0)) return refuse(refusal_);
      // The root is taken when the variance arrives, not at each trigger: a variance of 4 is kept
      // as 2.
      deviation_ = std::sqrt(value);
      return false;
    case 2:
      value_ = gaussValue(mean_, deviation_);
      fresh_ = true;
      return true;
    default:
      return false;
  }
}

bool KGaussRand::kout(float* value, int) {
  if (!fresh_) return false;
  fresh_ = false;
  *value = value_;
  return true;
}

AGaussRand::AGaussRand() : KitObject(kAGaussRand) {
  useHelp(
      "agaussrand: normally distributed noise, mean and variance as signals (0 where the "
      "variance is not above 0).");
  DrawTables::instance();
}

void AGaussRand::process(float** in, float** out) {
  const float* mean = in[0];
  const float* variance = in[1];
  float* y = out[0];
  Random15 draws = sharedRandom().reserve(2 * uint32_t(blockSize));
  for (int i = 0; i < blockSize; ++i) {
    const float m = mean[i], v = variance[i];
    // The value is computed even where it will be discarded, so that two draws are spent on every
    // sample and the sequence does not depend on the variance. The clamp keeps negative variances
    // away from the square root; a NaN passes through it but fails the test below and yields 0.
    const float g = gaussFrom(m, std::sqrt(std::max(v, 0.0f)), [&] { return draws.next(); });
    y[i] = v > 0 ? g : 0.0f;
  }
}

// --- Poisson ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kMeanTimeIn[] = {"mean time between events (s); each value steps"};
constexpr std::string_view kMeanTimeSignal[] = {"mean time between events (s)"};
constexpr Variant kKPoissonRand{{0, 0, 1, 1}, {{{}, {}, kMeanTimeIn, kEventOut}}};
// Each value is also the position of its row in kAPoissonRand, so the two must be kept in the same
// order.
enum PoissonMode { kPoissonControl, kPoissonAudio };
constexpr Variant kAPoissonRand[] = {
    {{0, 0, 1, 1}, {{{}, {}, kMeanTimeIn, kEventOut}}, kPoissonControl},
    {{1, 1, 0, 0}, {{kMeanTimeSignal, kEventSignal, {}, {}}}, kPoissonAudio},
};

// One step of a train: true at an event, after which `countdown` is drawn anew.
bool step(int64_t& countdown, double mean, double rate) {
  // A countdown of n puts the event on the nth call: 3 gives false, false, true. The mean is read
  // only at an event, so a changed mean leaves the gap already running as it is.
  if (countdown > 1) {
    --countdown;
    return false;
  }
  countdown = poissonCountdown(NoiseDraw::next(), mean, rate);
  return true;
}
}  // namespace

KPoissonRand::KPoissonRand() : KitObject(kKPoissonRand) {
  useHelp(
      "kpoissonrand: a Poisson event train; each arriving mean time is one control period, "
      "and 1 is sent at an event, else 0.");
  DrawTables::instance();
}

void KPoissonRand::redraw() {
  // The rate is control periods per second, 44100 / 64 = 689.0625 for example; the conversion to
  // double keeps the fraction that an integer division would drop.
  countdown_ = poissonCountdown(NoiseDraw::next(), mean_, double(sampleRate_) / blockSize);
}

bool KPoissonRand::kin(float value, int port) {
  if (port != 0) return false;
  if (!(value >= 0)) return refuse("kpoissonrand: the mean time must be a positive number.");
  mean_ = value;
  // The initial countdown of 1 would make the first arrival an event without fail, so a real gap
  // is drawn first. It needs mean_, which is why that is stored beforehand. The same arrival then
  // counts as the first step.
  if (!hasMean_) redraw();
  hasMean_ = true;
  event_ = step(countdown_, mean_, double(sampleRate_) / blockSize);
  // Set whether or not there was an event, because the zeros between events are sent too.
  pending_ = true;
  return true;
}

bool KPoissonRand::kout(float* value, int) {
  if (!pending_) return false;
  pending_ = false;
  *value = event_ ? 1.0f : 0.0f;
  return true;
}

// The countdown counts control periods, whose duration changes with the block size, so the gap is
// drawn afresh instead of rescaled. Before the first mean there is nothing to draw from, and kin
// will do it.
void KPoissonRand::setbuffersize(int n) {
  if (n <= 0) return;
  blockSize = n;
  if (hasMean_) redraw();
}

void KPoissonRand::setsamplerate(int rate) {
  if (rate <= 0) return;
  sampleRate_ = rate;
  if (hasMean_) redraw();
}

APoissonRand::APoissonRand() : KitObject(kAPoissonRand, kPoissonAudio) {
  useHelp(
      "apoissonrand: a Poisson event train of 1-samples, the mean time between events as a "
      "signal; \"_DWN\" makes it step once per arriving mean time, \"_UP\" returns.");
  DrawTables::instance();
}


bool APoissonRand::kin(float value, int port) {
  if (port != 0 || mode() != kPoissonControl) return false;
  if (!(value >= 0)) return false;  // ignored without a report
  mean_ = value;
  if (!started_) countdown_ = poissonCountdown(NoiseDraw::next(), mean_, sampleRate_);
  started_ = true;
  // Each arrival counts as one sample period: at 44100 a mean time of 0.01 s puts events about 441
  // arrivals apart.
  event_ = step(countdown_, mean_, sampleRate_);
  pending_ = true;
  return true;
}

bool APoissonRand::kout(float* value, int) {
  if (!pending_) return false;
  pending_ = false;
  *value = event_ ? 1.0f : 0.0f;
  return true;
}

void APoissonRand::setsamplerate(int rate) {
  if (rate <= 0) return;
  sampleRate_ = rate;
  // The new gap is left to the next kin or process call, because in the audio variant the mean is
  // a signal that is not available here.
  started_ = false;
}

void APoissonRand::process(float** in, float** out) {
  if (mode() != kPoissonAudio) return;
  const float* mean = in[0];
  float* y = out[0];
  const double rate = sampleRate_;
  // The first gap uses the block's first mean. Means are not refused in this variant: a negative,
  // zero or NaN mean leads to a countdown of 1, an event at the next sample.
  if (!started_) countdown_ = poissonCountdown(NoiseDraw::next(), mean[0], rate);
  started_ = true;
  int64_t countdown = countdown_;
  for (int i = 0; i < blockSize; ++i)
    y[i] = step(countdown, mean[i], rate) ? 1.0f : 0.0f;
  // Written back so that a gap can run across block boundaries.
  countdown_ = countdown;
}

// --- registration -----------------------------------------------------------------------------

namespace {

// The rate is a template argument so that each instance is a plain function, which a constexpr
// table can point to.
template <class T, bool kInitRate>
std::unique_ptr<PatchObject> makeRated(const ObjectContext&) {
  return std::make_unique<T>(kInitRate);
}

// The i and k names share a class and differ in the flag passed to its constructor, which selects
// the texts.
constexpr ObjectRow kRows[] = {
    {"irand", makeRated<KRand, true>},
    {"krand", makeRated<KRand, false>},
    {"arand", make<ARand>},
    {"ilinrand", makeRated<KLinRand, true>},
    {"klinrand", makeRated<KLinRand, false>},
    {"alinrand", make<ALinRand>},
    {"iexprand", makeRated<KExpRand, true>},
    {"kexprand", makeRated<KExpRand, false>},
    {"aexprand", make<AExpRand>},
    {"kpoissonrand", make<KPoissonRand>},
    {"apoissonrand", make<APoissonRand>},
    {"igaussrand", makeRated<KGaussRand, true>},
    {"kgaussrand", makeRated<KGaussRand, false>},
    {"agaussrand", make<AGaussRand>},
};

}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kNoiseObjects{kRows, __FILE__};

}  // namespace vek
