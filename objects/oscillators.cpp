#include "objects/oscillators.h"

#include <algorithm>
#include <cmath>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "objects/interpolated_read.h"

namespace vek {

namespace {

constexpr std::string_view kFrequencyIn[] = {"frequency (Hz)"};
constexpr std::string_view kSignalOut[] = {"signal"};

}  // namespace

// --- sinus ------------------------------------------------------------------------------------

namespace {
constexpr Variant kSinus{{0, 1, 1, 0}, {{{}, kSignalOut, kFrequencyIn, {}}}};
}  // namespace

Sinus::Sinus() : RatedObject(kSinus) {
  useHelp("sinus: a sine wave from a recursive oscillator; the input sets the frequency.");
  const double w = double(kTwoPi) * frequency_ / sampleRate_;
  twoCos_ = 2 * std::cos(w);
  y1_ = 0.9991 * std::sin(-w);
  y2_ = 0.9991 * std::sin(-2 * w);
}

bool Sinus::kin(float value, int port) {
  // Non-numbers would poison the recursion for good: they are ignored.
  if (port != 0 || !std::isfinite(value)) return false;
  const double f = std::fabs(double(value));
  if (f == frequency_) return false;
  frequency_ = f;
  retune();
  return false;
}

// Continues the wave from the last output with unit amplitude at the new step.
void Sinus::retune() {
  const double w = double(kTwoPi) * frequency_ / sampleRate_;
  twoCos_ = 2 * std::cos(w);
  y1_ = std::clamp(y1_, -0.9999, 0.9999);
  const double a = std::asin(y1_);
  y2_ = y2_ <= y1_ ? std::sin(a - w) : std::sin(a + w);
}

void Sinus::process(float**, float** out) {
  float* y = out[0];
  const double c = twoCos_;
  double y1 = y1_, y2 = y2_;
  const int samples = blockSize;
  for (int i = 0; i < samples; ++i) {
    const double v = c * y1 - y2;
    y2 = y1;
    y1 = v;
    y[i] = float(v);
  }
  y1_ = y1;
  y2_ = y2;
}

// --- buzz -------------------------------------------------------------------------------------

namespace {

// Round to nearest for |x| < 2^51, without a library call.
double nearest(double x) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
  return (x + kShift) - kShift;
}

// cos and sin of 2 pi x for |x| < 2^50, to double precision: x is reduced to [-1/2, 1/2]
// exactly, split into a multiple of 1/256 (from a table) and a remainder of at most 1/512 of a
// cycle (short polynomials), and the two are joined by the angle-sum rule.
class CycleCosSin {
 public:
  static constexpr int kSteps = 256;

  static const CycleCosSin& instance() {
    static const CycleCosSin table;
    return table;
  }

  void operator()(double x, double& c, double& s) const {
    const double r = x - nearest(x);
    const double z = r * kSteps;
    const double whole = nearest(z);
    const double b = (z - whole) * (2 * M_PI / kSteps);
    const double b2 = b * b;
    const double cb = 1 + b2 * (-1.0 / 2 + b2 * (1.0 / 24 + b2 * (-1.0 / 720)));
    const double sb = b * (1 + b2 * (-1.0 / 6 + b2 * (1.0 / 120 + b2 * (-1.0 / 5040))));
    const int i = int(whole) & (kSteps - 1);
    c = cos_[i] * cb - sin_[i] * sb;
    s = sin_[i] * cb + cos_[i] * sb;
  }

 private:
  CycleCosSin() {
    for (int i = 0; i < kSteps; ++i) {
      cos_[i] = std::cos(2 * M_PI * i / kSteps);
      sin_[i] = std::sin(2 * M_PI * i / kSteps);
    }
    // Exact at the quarter turns, so that values near the zeros keep their relative precision.
    for (int q = 0; q < 4; ++q) {
      cos_[q * kSteps / 4] = q == 0 ? 1 : q == 2 ? -1 : 0;
      sin_[q * kSteps / 4] = q == 1 ? 1 : q == 3 ? -1 : 0;
    }
  }
  double cos_[kSteps];
  double sin_[kSteps];
};

}  // namespace

namespace {
constexpr std::string_view kBuzzIns[] = {"harmonics (0: up to Nyquist)", "lowest harmonic",
                                         "rolloff"};
constexpr Variant kBuzz{{1, 1, 3, 0}, {{kFrequencyIn, kSignalOut, kBuzzIns, {}}}};
}  // namespace

Buzz::Buzz() : RatedObject(kBuzz) {
  useHelp(
      "buzz: a band-limited pulse, the sum of harmonics from the lowest one up, each the "
      "rolloff times the one below.");
  CycleCosSin::instance();  // built here rather than on the audio thread
  reshape();
}

bool Buzz::kin(float value, int port) {
  switch (port) {
    case 0:
      harmonics_ = value;
      break;
    case 1:
      if (value < 0) return refuse("buzz:: 2nd controlinput: lowharm can't be negative.");
      lowest_ = value;
      break;
    case 2:
      if (value != value) return false;  // a NaN rolloff is ignored
      rolloff_ = value;
      break;
    default:
      return false;
  }
  reshape();
  return false;
}

// The sum S = sum_{m<n} r^m cos((k + m) t) has the closed form
//   [cos kt - r cos (k-1)t - r^n cos (k+n)t + r^(n+1) cos (k+n-1)t] / (1 - 2r cos t + r^2),
// used with 0 <= r <= 1: a negative rolloff is the positive one half a cycle on, times (-1)^k,
// and a rolloff above 1 is the reciprocal one read from the top harmonic down, which keeps
// every power of r below 1. The scale (1 - |r|) / (1 - |r|^n) is 1/n at |r| = 1. Harmonic
// numbers and the count are whole numbers (truncated), as the phase wraps at whole cycles.
void Buzz::reshape() {
  Shape s;
  const int64_t n = std::max<int64_t>(0, saturatingInt(harmonics_));
  double k = double(std::max<int64_t>(0, saturatingInt(lowest_)));
  s.silent = n == 0;
  double rho = std::fabs(rolloff_);
  if (rolloff_ < 0) {
    s.phaseShift = 0.5;
    s.sign = std::fmod(k, 2.0) == 0 ? 1 : -1;
  }
  if (rho > 1) {
    rho = 1 / rho;
    k = -(k + double(n) - 1);
  }
  s.rho = rho;
  s.k = k;
  s.kn = k + double(n);
  s.rhoN = std::pow(rho, double(n));
  s.rhoN1 = s.rhoN * rho;
  s.scale = rho == 1 ? 1.0 / double(std::max<int64_t>(n, 1)) : (1 - rho) / (1 - s.rhoN);
  // Near t = 0 at r = 1 the closed form loses precision as 1 / denominator while the true sum
  // stays within (highest harmonic)^2 t^2 of its peak: below this threshold the peak is used.
  const double top = std::max(std::fabs(k), std::fabs(k + double(n) - 1)) + 1;
  s.singular = 3.5e-8 / (top * std::sqrt(top));
  shape_ = s;
}

void Buzz::run(const float* frequency, float* out, int from, int to) {
  const CycleCosSin& cis = CycleCosSin::instance();
  const Shape s = shape_;
  const double rho2 = 1 + s.rho * s.rho;
  const double twoRho = 2 * s.rho;
  const double gain = s.sign * s.scale;
  const double inv = invRate_;
  double phase = phase_;
  for (int i = from; i < to; ++i) {
    // Read before the write: the output may share its buffer with the frequency input.
    const double step = frequency[i] * inv;
    // The phase as [-1/2, 1/2]: products with large harmonic numbers stay exact near t = 0.
    double u = phase + s.phaseShift;
    u -= nearest(u);
    double c1, s1, ck, sk, cn, sn;
    cis(u, c1, s1);
    cis(s.k * u, ck, sk);
    cis(s.kn * u, cn, sn);
    const double below = ck * c1 + sk * s1;  // cos (k-1)t
    const double top = cn * c1 + sn * s1;    // cos (k+n-1)t
    const double denominator = rho2 - twoRho * c1;
    const double numerator = ck - s.rho * below - s.rhoN * cn + s.rhoN1 * top;
    const double value = gain * numerator / denominator;
    out[i] = float(denominator < s.singular ? s.sign : value);
    phase += step;
    if (!(phase >= 0 && phase <= 1)) {
      phase -= std::floor(phase);  // whole cycles at once, also for negative frequencies
      if (!(phase >= 0 && phase <= 1)) phase = 0;
    }
  }
  phase_ = phase;
}

void Buzz::process(float** in, float** out) {
  const float* frequency = in[0];
  float* y = out[0];
  int from = 0;
  if (firstBlock_) {
    firstBlock_ = false;
    phase_ += double(frequency[0]) * invRate_;
    phase_ -= std::floor(phase_);
    if (!(phase_ >= 0 && phase_ <= 1)) phase_ = 0;
    y[0] = 0;
    from = 1;
  }
  if (from >= blockSize) return;
  if (harmonics_ <= 0) {
    // Up to the Nyquist frequency; this value stays until the harmonics input changes.
    const double h = std::floor(sampleRate_ * 0.5 / frequency[from]) - (lowest_ - 1);
    harmonics_ = h == h ? h : 0;  // a NaN frequency tries again next block
    reshape();
  }
  if (shape_.silent) return silence(y, from, blockSize);
  run(frequency, y, from, blockSize);
}

// --- kphasor, aphasor -------------------------------------------------------------------------

namespace {
constexpr std::string_view kPhaseOut[] = {"phase, 0 to 1"};
constexpr std::string_view kKPhasorIns[] = {"frequency (Hz)", "trigger"};
constexpr Variant kKPhasor{{0, 0, 2, 1}, {{{}, {}, kKPhasorIns, kPhaseOut}}};
constexpr Variant kAPhasor{{0, 1, 1, 0}, {{{}, kPhaseOut, kFrequencyIn, {}}}};
}  // namespace

void Phasor::setbuffersize(int n) {
  blockSize = n;
  retune();
}

bool Phasor::setFrequency(float value) {
  if (value < 0) return refuse(refusal_);
  frequency_ = value;
  retune();
  return true;
}

// The increment is the fractional part of the step; until the first output the phase waits
// one increment below 0, so that the first output is 0.
void Phasor::retune() {
  const double step = (perBlock_ ? double(blockSize) : 1.0) * frequency_ / sampleRate_;
  const double frac = step - std::floor(step);
  increment_ = std::isfinite(frac) ? float(frac) : 0;  // NaN and infinite frequencies stand still
  if (!started_) phase_ = -increment_;
}

KPhasor::KPhasor()
    : Phasor(
          "kphasor: the MPEG4 SA implementation does not allow negative frequency's; "
          "multiply the output with -1 to do this.",
          true, kKPhasor) {
  useHelp("kphasor: a phase ramp from 0 to 1, one block's step per trigger.");
  retune();
}

bool KPhasor::kin(float value, int port) {
  if (port == 0) setFrequency(value);
  if (port != 1) return false;
  advance();
  return true;
}

APhasor::APhasor()
    : Phasor(
          "aphasor: the MPEG4 SA implementation does not allow negative frequency's; "
          "multiply the output with -1 to do this.",
          false, kAPhasor) {
  useHelp("aphasor: a phase ramp from 0 to 1 at the frequency, as a signal.");
  retune();
}

bool APhasor::kin(float value, int port) {
  if (port == 0) setFrequency(value);
  return false;
}

void APhasor::process(float**, float** out) {
  float* y = out[0];
  const float increment = increment_;
  float phase = phase_;
  const int samples = blockSize;
  for (int i = 0; i < samples; ++i) {
    phase += increment;
    if (phase >= 1) phase -= 1;
    y[i] = phase;
  }
  phase_ = phase;
  started_ = true;
}

// --- registration -----------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"kphasor", make<KPhasor>},
    {"aphasor", make<APhasor>},
    {"buzz", make<Buzz>},
    {"sinus", make<Sinus>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kOscillatorObjects{kRows, __FILE__};

}  // namespace vek
