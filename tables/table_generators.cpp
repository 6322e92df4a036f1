#include "tables/table_generators.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/failure.h"
#include "engine/numeric.h"
#include "engine/random15.h"
#include "tables/hrtf.h"
#include "tables/sound_file_reader.h"

namespace vek {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The integer part of v + 0.5, truncated toward zero, in 64 bits (NaN gives 0).
int64_t rnd(double v) {
  return saturatingInt64(v + 0.5);
}

// One generator run: the parameters, and the sample array it fills. Parameters are read only
// where the count says they were given.
class Build {
 public:
  Build(std::span<const GeneratorParam> params, int32_t sampleRate, uint64_t replacedBytes)
      : params_(params), sampleRate_(sampleRate), replacedBytes_(replacedBytes) {}

  int64_t count() const { return int64_t(params_.size()); }
  double p(int64_t k) const { return params_[std::size_t(k)].value; }
  const GeneratorParam& param(int64_t k) const { return params_[std::size_t(k)]; }

  // Zero-filled samples within the table memory budget; `noMemory` is the generator's text for
  // sizes it cannot have.
  void allocate(int64_t n, const char* noMemory) {
    if (n < 1 || n > kMaxTableSize) fail(noMemory);
    data_ = allocateSamples(n, replacedBytes_);
    if (!data_) fail(noMemory);
    n_ = n;
  }
  int64_t n() const { return n_; }
  std::span<const GeneratorParam> params() const { return params_; }
  uint64_t replacedBytes() const { return replacedBytes_; }
  // Contents built elsewhere (the sound-file generators), with their own size and rate.
  void adopt(TableContents contents) {
    data_ = std::move(contents.data);
    n_ = contents.size;
    sampleRate_ = contents.sampleRate;
  }
  float& operator[](int64_t i) { return data_[std::size_t(i)]; }

  TableContents finish() {
    TableContents fresh;
    fresh.data = std::move(data_);
    fresh.size = int32_t(n_);
    fresh.sampleRate = sampleRate_;
    return fresh;
  }

 private:
  std::span<const GeneratorParam> params_;
  int32_t sampleRate_;
  uint64_t replacedBytes_;
  TableSamples data_;
  int64_t n_ = 0;
};

// A fresh draw u = r / 32767 of the process-wide 15-bit source.
double draw() {
  return sharedRandom().next() / double(Random15::kMax);
}

// -ln(u) for the exponential, Gaussian and Poisson draws. A zero draw counts as the smallest
// nonzero one, so that no table sample becomes infinite.
double negLog(double u) {
  return -std::log(std::max(u, 1.0 / Random15::kMax));
}

// out[i] += a · s[i] for eight interleaved recurrences s[i] = c · s[i − 8] − s[i − 16], given
// the 16 values before out[0]. V is a vector of doubles that fits the machine's registers; the
// arithmetic is the same for every V, so every machine gets the same samples.
template <class V>
[[gnu::always_inline]] inline void chebyshevLanesOn(double* out, int64_t length, double a, double c,
                                                    const double* first) {
  constexpr int kWidth = sizeof(V) / sizeof(double), kCount = 8 / kWidth;
  V previous[kCount], current[kCount];
  std::memcpy(previous, first, sizeof previous);
  std::memcpy(current, first + 8, sizeof current);
  int64_t at = 0;
  for (; at + 8 <= length; at += 8) {
    for (int v = 0; v < kCount; ++v) {
      const V next = c * current[v] - previous[v];
      previous[v] = current[v];
      current[v] = next;
      V sum;
      std::memcpy(&sum, out + at + v * kWidth, sizeof sum);
      sum += a * next;
      std::memcpy(out + at + v * kWidth, &sum, sizeof sum);
    }
  }
  double next[8];
  for (int j = 0; j < 8; ++j)
    next[j] = c * current[j / kWidth][j % kWidth] - previous[j / kWidth][j % kWidth];
  for (int64_t j = 0; at + j < length; ++j)
    out[at + j] += a * next[j];
}

using Pair = double __attribute__((vector_size(2 * sizeof(double))));
using Quad = double __attribute__((vector_size(4 * sizeof(double))));

[[gnu::target("avx2")]] void chebyshevLanesAvx2(double* out, int64_t length, double a, double c,
                                                const double* first) {
  chebyshevLanesOn<Quad>(out, length, a, c, first);
}
void chebyshevLanesSse2(double* out, int64_t length, double a, double c, const double* first) {
  chebyshevLanesOn<Pair>(out, length, a, c, first);
}
void chebyshevLanes(double* out, int64_t length, double a, double c, const double* first) {
  static const auto kernel =
      __builtin_cpu_supports("avx2") ? chebyshevLanesAvx2 : chebyshevLanesSse2;
  kernel(out, length, a, c, first);
}

// One sinusoid of a table: amplitude · sin(phase(i)), where the phase advances by `cycles`
// turns per period. Whole cycles reduce the phase exactly in integers, so that high partials of
// long tables keep it; other frequencies take it as 2π · cycles · i / period + offset.
struct Sinusoid {
  double amplitude = 0;
  double cycles = 0;
  bool whole = false;
  double offset = 0;  // radians
};

// Sums sinusoids over a table with recurrences instead of a sine per sample and sinusoid. Each
// block of samples starts from the sinusoid's exact phasor (renewed every kExactEvery blocks and
// rotated in between); inside the block, kLanes interleaved Chebyshev recurrences
// s[i + L] = 2 cos(L θ) s[i] − s[i − L] run side by side, which the compiler vectorises. Over a
// block the recurrence's error stays below 1e-9 of the amplitude, far under float precision.
class SineSum {
 public:
  SineSum(int64_t period, double constant) : period_(period), constant_(constant) {}

  void add(const Sinusoid& s) {
    if (s.amplitude != 0) sines_.push_back(s);
  }

  // Writes constant + Σ sinusoids to samples 0 … n − 1.
  void write(Build& b) const;

 private:
  static constexpr int kLanes = 8;
  static constexpr int64_t kBlock = 2048;
  static constexpr int64_t kExactEvery = 16;

  // The phase of sample i, and the phase advance over d samples.
  double phase(const Sinusoid& s, int64_t i) const {
    if (s.whole) return turns(s, i) * kTwoPi + s.offset;
    return kTwoPi * s.cycles * double(i) / double(period_) + s.offset;
  }
  double advance(const Sinusoid& s, int64_t d) const {
    return s.whole ? turns(s, d) * kTwoPi : kTwoPi * s.cycles * double(d) / double(period_);
  }
  double turns(const Sinusoid& s, int64_t i) const {
    const int64_t k = nonNegativeMod(int64_t(s.cycles), period_);
    return double(nonNegativeMod(k * nonNegativeMod(i, period_), period_)) / double(period_);
  }

  int64_t period_;
  double constant_;
  std::vector<Sinusoid> sines_;
};

void SineSum::write(Build& b) const {
  struct Track {
    double amplitude, twiceCos;
    std::complex<double> phasor, perBlock;
    std::complex<double> lead[2 * kLanes];  // e^{iθj}: the first two values of every lane
  };
  std::vector<Track> tracks;
  tracks.reserve(sines_.size());
  for (const Sinusoid& s : sines_) {
    Track t{
        s.amplitude, 2 * std::cos(advance(s, kLanes)), {}, std::polar(1.0, advance(s, kBlock)), {}};
    for (int j = 0; j < 2 * kLanes; ++j)
      t.lead[j] = std::polar(1.0, advance(s, j));
    tracks.push_back(t);
  }
  const int64_t n = b.n();
  // Whole cycles over an even table repeat after half of it, odd ones with their sign flipped:
  // sample i + n/2 is even − odd where sample i is even + odd. Only the first half is summed.
  const bool halves =
      n == period_ && n % 2 == 0 &&
      std::all_of(sines_.begin(), sines_.end(), [](const Sinusoid& s) { return s.whole; });
  const int64_t span = halves ? n / 2 : n;
  std::vector<double> sums[2] = {std::vector<double>(kBlock), std::vector<double>(kBlock)};
  for (int64_t start = 0, block = 0; start < span; start += kBlock, ++block) {
    const int64_t length = std::min(kBlock, span - start);
    std::fill_n(sums[0].begin(), length, constant_);
    std::fill_n(sums[1].begin(), length, 0.0);
    for (std::size_t k = 0; k < tracks.size(); ++k) {
      Track& t = tracks[k];
      if (block % kExactEvery == 0) t.phasor = std::polar(1.0, phase(sines_[k], start));
      const double a = t.amplitude, c = t.twiceCos;
      double first[2 * kLanes];
      for (int j = 0; j < 2 * kLanes; ++j)
        first[j] = (t.phasor * t.lead[j]).imag();
      const bool odd = halves && nonNegativeMod(int64_t(sines_[k].cycles), 2) == 1;
      double* out = sums[odd].data();
      for (int64_t j = 0; j < std::min<int64_t>(length, 2 * kLanes); ++j)
        out[j] += a * first[j];
      if (length > 2 * kLanes) chebyshevLanes(out + 2 * kLanes, length - 2 * kLanes, a, c, first);
      t.phasor *= t.perBlock;
    }
    for (int64_t i = 0; i < length; ++i) {
      const double even = sums[0][std::size_t(i)], odd = sums[1][std::size_t(i)];
      b[start + i] = float(even + odd);
      if (halves) b[start + span + i] = float(even - odd);
    }
  }
}

void genData(Build& b) {
  double size = b.p(0) == -1 ? double(b.count() - 1) : b.p(0);
  const char* badSize = "table:: data: size cant be negative or zero.";
  if (!(size > 0) || rnd(size) < 1) fail(badSize);
  b.allocate(rnd(size), "table:: data: not enough memory free for this size.");
  int64_t filled = std::min(b.count() - 1, b.n());
  for (int64_t i = 0; i < filled; ++i)
    b[i] = float(b.p(i + 1));
}

void genRandom(Build& b) {
  const char* badSize = "table:: random: invalid size.";
  if (!(b.p(0) > 0) || rnd(b.p(0)) < 1) fail(badSize);
  b.allocate(rnd(b.p(0)), "table:: random: not enough memory free for this size.");
  const int64_t c = b.count(), n = b.n();
  const int64_t distribution = c > 1 ? rnd(b.p(1)) : 0;
  switch (distribution) {
    case 1: {
      if (c < 4) fail("table:: random: need min and max for uniform random.");
      const double lo = b.p(2), span = b.p(3) - b.p(2);
      for (int64_t i = 0; i < n; ++i)
        b[i] = float(draw() * span + lo);
      break;
    }
    case 2: {
      if (c < 4) fail("table:: random: need min and max for linear random.");
      const double lo = b.p(2), span = b.p(3) - b.p(2);
      for (int64_t i = 0; i < n; ++i) {
        double u1 = draw();
        double u2 = draw();
        b[i] = float(std::max(u1, u2) * span + lo);
      }
      break;
    }
    case 3: {
      if (c < 3) fail("table:: random: need mean for exponential random.");
      const double mean = b.p(2);
      for (int64_t i = 0; i < n; ++i)
        b[i] = float(negLog(draw()) * mean);
      break;
    }
    case 4: {
      if (c < 4) fail("table:: random: need mean and var for Gaussian random.");
      const double mean = b.p(2), deviation = std::sqrt(b.p(3));
      for (int64_t i = 0; i < n; ++i) {
        double u1 = draw();
        double u2 = draw();
        b[i] = float(std::cos(kTwoPi * u2) * std::sqrt(2 * negLog(u1)) * deviation + mean);
      }
      break;
    }
    case 5: {
      if (c < 3) fail("table:: random: need mean for Poisson random.");
      const double mean = b.p(2);
      int64_t i = 0;
      while (i < n) {
        int64_t gap = std::max<int64_t>(0, saturatingInt64(std::floor(negLog(draw()) * mean)));
        i += std::min(gap, n - i);  // the zeros are already there
        if (i < n) b[i++] = 1.0f;
      }
      break;
    }
    default:
      fail("table:: random: unknown random generator.");
  }
}

void genStep(Build& b) {
  const int64_t c = b.count();
  double size = b.p(0) == -1 ? b.p(c - 1) + 1 : b.p(0);
  if (!(size > 0) || rnd(size) < 1) fail("table:: step: negative or zero size.");
  if (c < 2) fail("table:: step: not enough y-values.");
  if (b.p(1) != 0) fail("table:: step: the first value 'x1' must be zero.");
  if (c < 3) fail("table:: step: not enough y-values.");
  b.allocate(rnd(size), "table:: step: not enough memory free for this size.");
  int64_t previous = 0;
  double y = 0;
  for (int64_t k = 2; k < c; k += 2) {
    y = b.p(k);
    if (k + 1 >= c) fail("table:: step: not enough x-values.");
    int64_t x = rnd(b.p(k + 1));
    if (x >= b.n()) fail("table:: step: index out-of-bounds.");
    if (x < previous) fail("table:: step: 'step' x-values must be non-decreasing.");
    for (int64_t i = previous; i < x; ++i)
      b[i] = float(y);
    previous = x;
  }
  b[previous] = float(y);
}

void genLineseg(Build& b) {
  const int64_t c = b.count();
  const char* tooFew = "table:: lineseg: need at least two x-y pairs.";
  if (b.p(0) == -1 && c < 2) fail(tooFew);
  double size = b.p(0) == -1 ? b.p(c - 2) + 1 : b.p(0);
  if (!(size > 0) || rnd(size) < 1) fail("table:: lineseg: invalid size.");
  if (c < 2) fail(tooFew);
  if (b.p(1) != 0) fail("table:: lineseg: the first value 'x1' must be zero.");
  if (c < 4) fail(tooFew);
  b.allocate(rnd(size), "table:: lineseg: not enough memory free for this size.");
  const int64_t n = b.n();
  int64_t previous = 0;
  double yPrevious = b.p(2);
  for (int64_t j = 3; j < c; j += 2) {
    if (j + 1 >= c) fail("table:: lineseg: Not enough y-values.");
    int64_t x = rnd(b.p(j));
    double y = b.p(j + 1);
    if (x >= n)
      failf("table:: lineseg: argument nr %i (value %i) out-of-bounds (size %i).", int(j),
            saturatingInt(double(x)), int(n));
    if (x < previous) fail("table:: lineseg: 'lineseg' x-values must be non-decreasing.");
    const double rise = y - yPrevious, width = double(x - previous);
    for (int64_t i = previous; i < x; ++i)
      b[i] = float(yPrevious + double(i - previous) * rise / width);
    previous = x;
    yPrevious = y;
  }
  b[previous] = float(yPrevious);
}

void genExpseg(Build& b) {
  const int64_t c = b.count();
  const char* tooFew = "table:: expseg: need at least two x-y pairs.";
  if (b.p(0) == -1 && c < 2) fail(tooFew);
  double size = b.p(0) == -1 ? b.p(c - 2) + 1 : b.p(0);
  if (!(size > 0) || rnd(size) < 1) fail("table:: expseg: size can't be negative or zero.");
  if (c < 4) fail(tooFew);
  b.allocate(rnd(size), "table:: expseg: not enough memory free for this size.");
  int64_t previous = 0;
  double yPrevious = b.p(2);
  for (int64_t j = 3; j < c; j += 2) {
    if (j + 1 >= c) fail("table:: expseg: not enough y-values.");
    int64_t x = rnd(b.p(j));
    double y = b.p(j + 1);
    if (x >= b.n()) fail("table:: expseg: index out-of-bounds.");
    if (x < previous) fail("table:: expseg: 'expseg' x-values must be non-decreasing.");
    if (!(yPrevious * y > 0)) fail("table:: expseg: 'expseg' y-values must all be the same sign.");
    const double ratio = y / yPrevious, width = double(x - previous);
    for (int64_t i = previous; i < x; ++i)
      b[i] = float(yPrevious * std::pow(ratio, double(i - previous) / width));
    previous = x;
    yPrevious = y;
  }
}

void genCubicseg(Build& b) {
  const int64_t c = b.count();
  if (c < 9) fail("table:: cubicseg: at least two x-values needed.");
  if (c % 4 != 3) fail("table:: cubicseg: last value must be an y-value.");
  const int64_t n = b.p(0) >= 1 ? saturatingInt64(std::floor(b.p(0))) : rnd(b.p(c - 2));
  b.allocate(n, "table:: cubicseg: not enough memory free for this size.");
  if (b.p(1) != 0) fail("table:: cubicseg: infl1 must be 0.");
  int64_t previousM = -1;
  for (int64_t k = 1; k + 5 < c; k += 4) {
    const int64_t L = rnd(b.p(k)), M = rnd(b.p(k + 2)), R = rnd(b.p(k + 4));
    const double yL = b.p(k + 1), yM = b.p(k + 3), yR = b.p(k + 5);
    if (!(previousM < L && L < M && M < R))
      fail("table:: cubicseg: infl-values must be strictly between x-values.");
    // The cubic through (L, yL), (M, yM), (R, yR) with its turning point at M.
    const double left = (yL - yM) / (double(L - M) * double(L - M));
    const double right = (yR - yM) / (double(R - M) * double(R - M));
    const double alpha = (left - right) / double(L - R);
    const double beta = left - alpha * double(L);
    for (int64_t i = L, end = std::min(R, n); i < end; ++i) {
      const double t = double(i), d = t - double(M);
      b[i] = float(yM + d * d * (alpha * t + beta));
    }
    previousM = M;
  }
}

void genSpline(Build& b) {
  const int64_t c = b.count();
  const char* tooFew = "table:: spline: at least two x-values needed.";
  if (c < 2) fail(tooFew);
  if (b.p(1) != 0) fail("table:: spline: x1 must be 0.");
  if (c < 4) fail(tooFew);
  if (c % 2 == 0) fail("table:: spline: last value must be an y-value.");
  const int64_t n = b.p(0) >= 0 ? saturatingInt64(std::floor(b.p(0))) : rnd(b.p(c - 2));
  b.allocate(n, "table:: spline: not enough memory free for this size.");
  double slope = 0;
  for (int64_t k = 1; k + 3 < c; k += 2) {
    const int64_t a = rnd(b.p(k)), e = rnd(b.p(k + 2));
    const double y0 = b.p(k + 1), y1 = b.p(k + 3);
    if (e < a) fail("table:: spline: x-values must be non-decreasing.");
    // A zero-width segment fills nothing and passes its incoming slope on unchanged.
    if (e == a) continue;
    const double h = double(e - a);
    const double A = (y1 - y0 - slope * h) / (h * h * h);
    for (int64_t i = a, end = std::min(e, n); i < end; ++i) {
      const double t = double(i - a);
      b[i] = float(y0 + slope * t + A * t * t * t);
    }
    slope += 3 * A * h * h;
  }
}

void genPolynomial(Build& b) {
  const int64_t n = rnd(b.p(0)), c = b.count();
  if (n < 1) fail("table:: polynomial: size must be given.");
  if (c < 4) fail("table:: polynomial: at least three parameters needed.");
  const double xMin = b.p(1), xMax = b.p(2);
  if (xMin == xMax) fail("table:: polynomial: cannot use xmin = xmax.");
  b.allocate(n, "table:: polynomial: not enough memory free for this size.");
  for (int64_t i = 0; i < n; ++i) {
    const double x = xMin + (xMax - xMin) * double(n - i) / double(n);
    double sum = 0;
    for (int64_t k = c - 1; k >= 3; --k)
      sum = sum * x + b.p(k);
    b[i] = float(sum);
  }
}

// I0 as a power series: sum = 1, term = 1; term · v² / k² for k = 2, 4, …, until |term| ≤ 1e-12
// (the reciprocals of k² are taken once, which keeps a long window from dividing per term).
// Only arguments below kAsymptotic take the series; they need fewer than 100 terms.
class BesselI0 {
 public:
  BesselI0() {
    for (int j = 0; j < kTerms; ++j)
      inverseSquares_[j] = 1 / (double(2 * j + 2) * double(2 * j + 2));
  }

  double series(double v) const {
    const double v2 = v * v;
    double sum = 1, term = 1;
    for (int j = 0; std::fabs(term) > 1e-12 && j < kTerms; ++j) {
      term *= v2 * inverseSquares_[j];
      sum += term;
    }
    return sum;
  }

  // log I0(v). From v = 50 on, the asymptotic expansion
  // e^v / sqrt(2πv) · Σ_k ((2k − 1)!!)² / (k! (8v)^k), whose terms fall below double precision
  // within a few dozen, where the series would need hundreds and overflows past v ≈ 713.
  double log(double v) const {
    v = std::fabs(v);
    if (v < kAsymptotic) return std::log(series(v));
    double sum = 1, term = 1;
    for (int k = 1; term > 1e-17 * sum && k < 60; ++k) {
      term *= double(2 * k - 1) * double(2 * k - 1) / (8 * double(k) * v);
      sum += term;
    }
    return v - 0.5 * std::log(kTwoPi * v) + std::log(sum);
  }

  static constexpr double kAsymptotic = 50;

 private:
  static constexpr int kTerms = 128;
  double inverseSquares_[kTerms];
};

void genWindow(Build& b) {
  if (!(b.p(0) > 0) || rnd(b.p(0)) < 1) fail("table:: window: invalid size.");
  b.allocate(rnd(b.p(0)), "table:: window: not enough memory free for this size.");
  if (b.count() < 2) fail("table:: window: must provide window type.");
  const int64_t n = b.n();
  const double dn = double(n);
  switch (rnd(b.p(1))) {
    case 1: {  // Hamming, 0.52 − 0.46 cos(2π i / (n − 1)); a one-point window is its centre 1
      if (n == 1) {
        b[0] = 1.0f;
        break;
      }
      SineSum hamming(n - 1, 0.52);
      hamming.add({-0.46, 1, true, kTwoPi / 4});
      hamming.write(b);
      break;
    }
    case 2: {  // Hann, 0.5 − 0.5 cos(2π (i + 1) / (n + 1))
      SineSum hann(n + 1, 0.5);
      hann.add({-0.5, 1, true, kTwoPi / 4 + kTwoPi / (dn + 1)});
      hann.write(b);
      break;
    }
    case 3: {  // Bartlett; a one-point window is 1
      if (n == 1) {
        b[0] = 1.0f;
        break;
      }
      const int64_t half = n % 2 == 0 ? n / 2 : (n + 1) / 2;
      const int64_t top = n % 2 == 0 ? n : n - 1;
      for (int64_t i = 0; i < n; ++i)
        b[i] = float(i < half ? 2 * double(i) / (dn - 1) : 2 * double(top - i) / (dn - 1));
      break;
    }
    case 4: {  // Gaussian
      const double centre = dn / 2, width = dn / 6;
      for (int64_t i = 0; i < n; ++i) {
        const double d = double(i) - centre;
        b[i] = float(std::exp(-0.5 * d * d / (width * width)));
      }
      break;
    }
    case 5: {  // Kaiser
      if (b.count() < 3) fail("table:: window: must provide parameter for Kaiser window.");
      const double beta = b.p(2);
      const int64_t m = n / 2;
      if (std::isinf(beta)) {  // the limit of an ever narrower window: its centre alone
        b[m] = 1.0f;
        break;
      }
      // The window is symmetric about m (sample 2m − i mirrors i), so half of it is computed.
      const BesselI0 i0;
      const bool small = std::fabs(beta) < BesselI0::kAsymptotic;
      const double i0Beta = small ? i0.series(beta) : 0, logI0Beta = small ? 0 : i0.log(beta);
      for (int64_t i = 0; i <= m; ++i) {
        const double r = m > 0 ? double(i - m) / double(m) : 0;
        const double x = beta * std::sqrt(1 - r * r);
        const float w =
            small ? float(i0.series(x) / i0Beta) : float(std::exp(i0.log(x) - logI0Beta));
        b[i] = w;
        if (2 * m - i < n) b[2 * m - i] = w;
      }
      break;
    }
    case 6:
      std::fill_n(&b[0], n, 1.0f);
      break;
    default:  // an unknown type leaves the zeros
      break;
  }
}

void genHarm(Build& b) {
  if (!(b.p(0) > 0) || rnd(b.p(0)) < 1) fail("table:: harm: invalid size.");
  b.allocate(rnd(b.p(0)), "table:: harm: not enough memory free for this size.");
  SineSum sum(b.n(), 0);
  for (int64_t k = 1; k < b.count(); ++k)
    sum.add({b.p(k), double(k), true, 0});
  sum.write(b);
}

void genHarmPhase(Build& b) {
  if (!(b.p(0) > 0) || rnd(b.p(0)) < 1) fail("table:: harm_phase: invalid size.");
  b.allocate(rnd(b.p(0)), "table:: harm_phase: not enough memory free for this size.");
  if (b.count() % 2 == 0) fail("table: harm_phase: not enough phase values.");
  SineSum sum(b.n(), 0);
  for (int64_t k = 1; 2 * k < b.count(); ++k)
    sum.add({b.p(2 * k - 1), double(k), true, double(k) * b.p(2 * k)});
  sum.write(b);
}

void genPeriodic(Build& b) {
  if (!(b.p(0) > 0) || rnd(b.p(0)) < 1) fail("table:: periodic: invalid size.");
  b.allocate(rnd(b.p(0)), "table:: periodic: not enough memory free for this size.");
  if ((b.count() - 1) % 4 != 0) fail("table:: periodic: not enough values (4 per partial).");
  double offsets = 0;
  for (int64_t g = 1; g < b.count(); g += 4)
    offsets += b.p(g + 3);
  SineSum sum(b.n(), offsets);
  for (int64_t g = 1; g < b.count(); g += 4) {
    const double f = b.p(g), a = b.p(g + 1), ph = b.p(g + 2);
    // Whole frequencies reduce their phase exactly, like the harmonics of harm.
    const bool whole = f == std::trunc(f) && std::fabs(f) < 0x1p31;
    sum.add({a, f, whole, f * ph});
  }
  sum.write(b);
}

// x reduced to (-0.5, 0.5] turns.
double wrapTurns(double x) {
  return x - std::round(x);
}

// e^{a + 2πi t} − 1 without cancellation when the exponent is small.
std::complex<double> expm1Turns(double a, double t) {
  const double angle = kTwoPi * t, s = std::sin(angle / 2);
  return {std::expm1(a) * std::cos(angle) - 2 * s * s, std::exp(a) * std::sin(angle)};
}

void genBuzz(Build& b) {
  if (b.count() < 4) fail("table:: buzz: not enough parameters.");
  int64_t size = rnd(b.p(0));
  int64_t harmonics = std::clamp<int64_t>(rnd(b.p(1)), INT32_MIN, INT32_MAX);
  const int64_t low = std::clamp<int64_t>(rnd(b.p(2)), INT32_MIN, INT32_MAX);
  const double r = b.p(3);
  if (harmonics < 1) {
    if (size <= 0) fail("table:: buzz: either nharm or size must be given.");
    harmonics = saturatingInt64(std::floor(double(size) / 2 - double(low)));
  }
  if (size < 1) size = 2 * (low + harmonics);
  b.allocate(size, "table:: buzz: not enough memory free for this size.");
  if (harmonics < 1) return;  // no harmonic at all: silence

  // Σ_{j<N} r^j cos((low + j) θ) at θ = 2π i / size is Re(e^{i low θ} (q^N − 1) / (q − 1)) with
  // q = r e^{iθ} = e^w. Both differences are taken with expm1 and every angle is reduced
  // exactly in integers, so the closed form holds to double precision at any N, also next to
  // q = 1, where the terms would otherwise cancel.
  const double magnitude = std::fabs(r), logR = std::log(magnitude);
  const bool unit = std::fabs(magnitude - 1) < 1e-6;
  const bool rising = !unit && magnitude > 1;
  const double half = r < 0 ? 0.5 : 0.0;
  const double halfN = harmonics % 2 == 1 ? half : 0.0;
  // A rolloff of magnitude 1 scales like a rolloff of 1 (the general form is 0/0 there).
  const double scale =
      unit ? 1.0 : (1 - magnitude) / (1 - std::fabs(std::pow(r, double(harmonics))));
  const double decay = std::exp(-double(harmonics) * logR);  // |r|^-N, for rising rolloffs
  const int64_t nMod = nonNegativeMod(harmonics, size), lowMod = nonNegativeMod(low, size);
  const double dSize = double(size);
  for (int64_t i = 0; i < size; ++i) {
    const double tW = wrapTurns(double(i) / dSize + half);
    const double tN = wrapTurns(double(nMod * i % size) / dSize + halfN);
    const std::complex<double> start = std::polar(1.0, kTwoPi * double(lowMod * i % size) / dSize);
    const std::complex<double> denominator = expm1Turns(logR, tW);
    double value;
    if (denominator == 0.0) {  // q = 1: every term is e^{i low θ}
      value = scale * double(harmonics) * start.real();
    } else if (rising) {
      // scale · (q^N − 1) regrouped so that |r|^N, which may overflow, never appears.
      const std::complex<double> turn = std::polar(1.0, kTwoPi * tN);
      value = (start * (1 - magnitude) / denominator * (turn - decay) / (decay - 1)).real();
    } else {
      value = scale * (start * expm1Turns(double(harmonics) * logR, tN) / denominator).real();
    }
    b[i] = float(value);
  }
}

void genConcat(Build& b) {
  const int64_t c = b.count();
  const char* noMemory = "table:: concat: not enough memory free for this size.";
  std::vector<std::shared_ptr<Table>> sources;
  for (int64_t k = 1; k < c; ++k)
    if (auto table = b.param(k).table.lock()) sources.push_back(std::move(table));
  if (sources.empty()) fail("table:: concat: no tables are given as argument.");
  int64_t n = b.p(0) > 0 ? rnd(b.p(0)) : 0;
  if (n <= 0) {
    for (const auto& table : sources) {
      TableGuard guard(*table);
      n += guard.size();
    }
  }
  b.allocate(n, noMemory);
  // Sources are copied in short pieces, each under the source's lock: a regeneration can never
  // free the samples under the copy, and an audio-thread reader of a source never waits for
  // more than one piece.
  constexpr int64_t kPiece = 4096;
  int64_t at = 0;
  for (const auto& table : sources) {
    for (int64_t from = 0; at < n;) {
      TableGuard guard(*table);
      const int64_t take = std::min({int64_t(guard.size()) - from, n - at, kPiece});
      if (take <= 0) break;
      std::copy_n(guard.data() + from, take, &b[at]);
      from += take;
      at += take;
    }
    if (at >= n) break;
  }
}

void genEmpty(Build& b) {
  if (!(b.p(0) > 0) || rnd(b.p(0)) < 1) fail("table:: empty: invalid size.");
  b.allocate(rnd(b.p(0)), "table:: empty: not enough memory free for this size.");
}

// The file name: the first token of the parameter's text, double quotes allowed around it.
std::string sampleFileName(const std::string& text) {
  std::string_view t(text);
  if (t.starts_with('"')) {
    t.remove_prefix(1);
    return std::string(t.substr(0, t.find('"')));
  }
  return std::string(t.substr(0, t.find_first_of(" \t")));
}

void genSample(Build& b) {
  const int64_t c = b.count();
  if (c < 2)
    fail("table:: sample: can't make sample table without at least the size and the filename.");
  const int64_t channel = c > 3 ? saturatingInt64(b.p(3)) : 0;
  if (channel != 0 && channel != 1) fail("table:: sample: can only readout channel 0 or 1.");
  const int64_t skip = c > 2 ? saturatingInt64(b.p(2)) : 0;
  if (skip < 0) fail("table:: sample: skip can't be negative.");
  const int64_t size = saturatingInt64(b.p(0));
  if (size < -1) fail("table:: sample: size can't be negative.");
  b.adopt(readSampleTable(sampleFileName(b.param(1).text), size, skip, int(channel),
                          b.replacedBytes()));
}

void genHrtf(Build& b) {
  const HrtfChoice choice = chooseHrtf(b.params());
  b.adopt(readSampleTable(choice.fileName, -1, 0, choice.channel, b.replacedBytes()));
}

struct Generator {
  std::string_view name;
  void (*build)(Build&);
};

constexpr Generator kGenerators[kGeneratorCount] = {
    {"sample", genSample},     {"data", genData},       {"random", genRandom},
    {"step", genStep},         {"lineseg", genLineseg}, {"expseg", genExpseg},
    {"cubicseg", genCubicseg}, {"spline", genSpline},   {"polynomial", genPolynomial},
    {"window", genWindow},     {"harm", genHarm},       {"harm_phase", genHarmPhase},
    {"periodic", genPeriodic}, {"buzz", genBuzz},       {"concat", genConcat},
    {"empty", genEmpty},       {"hrtf", genHrtf},
};

}  // namespace

std::string_view generatorName(int index) {
  return index >= 0 && index < kGeneratorCount ? kGenerators[index].name : std::string_view{};
}

int findGenerator(std::string_view name) {
  for (int i = 0; i < kGeneratorCount; ++i)
    if (kGenerators[i].name == name) return i;
  return -1;
}

TableContents generate(int index, std::span<const GeneratorParam> params, int32_t sampleRate,
                       uint64_t replacedBytes) {
  if (index < 0 || index >= kGeneratorCount) fail("table: unknown table generator name.");
  // Every generator but hrtf starts from its size; hrtf has its own count rule.
  if (params.empty() && index != kHrtfGenerator && index != kSampleGenerator)
    fail("table: table needs at least 2 parameters.");
  Build build(params, sampleRate, replacedBytes);
  kGenerators[index].build(build);
  return build.finish();
}

void regenerate(Table& table, int generatorIndex, std::vector<GeneratorParam> params) {
  int32_t rate;
  uint64_t replaced;
  {
    std::lock_guard hold(table.lock);
    rate = table.sampleRate;
    replaced = table.data.get_deleter().bytes;
  }
  // The old samples are freed as soon as the new ones are in, so only the difference has to fit
  // the budget.
  TableContents fresh = generate(generatorIndex, params, rate, replaced);
  if (generatorIndex == kHrtfGenerator) storeHrtfDefinition(params);
  table.install(std::move(fresh), std::move(params), generatorIndex);
}

}  // namespace vek
