#pragma once
// Reading a table or a delay line at a real position: linear interpolation at quality 0, a
// Hamming-windowed sinc over 2N + 1 points at quality N, normalised by the sum of its weights.
//
// Block loops choose the reader once (InterpolatedRead::with) and call it per sample, so no
// sample branches on the quality. Every read is safe for any position: NaN and infinities read
// as position 0, negative and huge positions are reduced modulo the length.
#include <array>
#include <cmath>
#include <cstdint>

namespace vek {

// The engine's single-precision constants.
inline constexpr float kPi = 3.14159265358979f;
inline constexpr float kTwoPi = 6.28318530717959f;

// A position split into a sample index in [0, length) and the fraction beyond it.
struct ReadPoint {
  int32_t index;
  float frac;
};

// Positions outside [0, length): floor and non-negative modulo; NaN and infinities give 0.
ReadPoint wrappedReadPoint(float position, int32_t length);

// `length` > 0. A position in [0, length) is truncated as it is; others are wrapped.
inline ReadPoint readPoint(float position, int32_t length) {
  if (position >= 0 && position < float(length)) {
    int32_t i = int32_t(position);
    if (i < length) return {i, position - float(i)};
  }
  return wrappedReadPoint(position, length);
}

// For a position already known to lie in [0, length], as a wrapped phase does: no wrapping
// but length itself, which reads index 0. Call-free, so that hot loops keep their registers.
inline ReadPoint tablePoint(float position, int32_t length) {
  int32_t i = int32_t(position);
  const float frac = position - float(i);
  if (i >= length) i -= length;
  return {i, frac};
}

// The fraction of a double position as a float below 1: a fraction just short of 1 would round
// up to it, and a sinc tap would then divide by zero.
inline float fractionBelowOne(double frac) {
  const float f = float(frac);
  return f < 1 ? f : 0x1.fffffep-1f;
}

// Double positions, for readers that keep theirs in double so that long tables keep their pitch.
ReadPoint wrappedReadPoint(double position, int32_t length);

inline ReadPoint readPoint(double position, int32_t length) {
  if (position >= 0 && position < double(length)) {
    const int32_t i = int32_t(position);
    return {i, fractionBelowOne(position - double(i))};
  }
  return wrappedReadPoint(position, length);
}

inline ReadPoint tablePoint(double position, int32_t length) {
  int32_t i = int32_t(position);
  const float frac = fractionBelowOne(position - double(i));
  if (i >= length) i -= length;
  return {i, frac};
}

// Positions in 32.32 fixed point: whole samples in the high word, the fraction in the low one.
// A step is then an exact integer addition, so a run of equal steps lands exactly where the
// closed form p0 + k * step puts it, and a wrap subtracts the length without rounding.
inline constexpr int kFixedFractionBits = 32;
inline constexpr double kFixedOne = 0x1p32;

// For a fixed position in [0, length << 32]: length itself reads index 0. The fraction keeps
// its top 24 bits, all a float below 1 can hold, truncated so that it never rounds up to 1.
inline ReadPoint fixedPoint(int64_t position, int32_t length) {
  int32_t i = int32_t(position >> kFixedFractionBits);
  const float frac = float(int32_t(uint32_t(position) >> 8)) * 0x1p-24f;
  if (i >= length) i -= length;
  return {i, frac};
}

class LinearRead {
 public:
  // `p.index` in [0, length); `p.frac` as the caller computed it (pluck passes -0.5 to 0.5).
  float operator()(const float* table, int32_t length, ReadPoint p) const {
    const float here = table[p.index];
    if (p.frac == 0) return here;
    const int32_t next = p.index + 1 == length ? 0 : p.index + 1;
    return (1 - p.frac) * here + p.frac * table[next];
  }
  float operator()(const float* table, int32_t length, float position) const {
    return (*this)(table, length, readPoint(position, length));
  }
  float operator()(const float* table, int32_t length, double position) const {
    return (*this)(table, length, readPoint(position, length));
  }
};

// The windowed sinc over taps j = -N .. N at x = j - f:
//   w(x) = 0.54 - 0.46 cos(2 pi (N + x) / (2N + 1)),  s(x) = w(x) sin(pi x) / (pi x),
//   value = sum table[i + j] s(x) / sum s(x).
// Since sin(pi (j - f)) = (-1)^(j+1) sin(pi f), the factor sin(pi f) / (pi f) is common to all
// taps and cancels in the normalisation; each tap weighs w(x) (-1)^j f / (f - j), which stays
// finite for the tiniest f. The window's cosine splits into per-tap constants and one small
// angle theta f, theta = 2 pi / (2N + 1), whose cosine and sine come from short polynomials.
// So a read costs no transcendental call and one division per tap.
class SincRead {
 public:
  static constexpr int kMaxQuality = 64;

  explicit SincRead(int quality = 1);
  int quality() const { return quality_; }

  float operator()(const float* table, int32_t length, ReadPoint p) const {
    if (p.frac == 0) return table[p.index];
    const float f = p.frac;
    float c, s;
    smallAngleCosSin(theta_ * f, c, s);
    const int taps = 2 * quality_ + 1;
    int32_t k = p.index - quality_;
    if (k < 0) k = wrapBelow(k, length);
    float acc = 0, sum = 0;
    for (int t = 0; t < taps; ++t) {
      const float window = windowConst_[t] + windowCos_[t] * c + windowSin_[t] * s;
      const float weight = window * f / (f - offset_[t]);
      acc += table[k] * weight;
      sum += weight;
      if (++k == length) k = 0;
    }
    return acc / sum;
  }
  float operator()(const float* table, int32_t length, float position) const {
    return (*this)(table, length, readPoint(position, length));
  }
  float operator()(const float* table, int32_t length, double position) const {
    return (*this)(table, length, readPoint(position, length));
  }

 private:
  // cos and sin of |a| < 2.1 (theta f for quality >= 1 and |f| < 1) to float precision: Taylor
  // series to a^14 and a^15, whose remainders stay below 1e-8 there.
  static void smallAngleCosSin(float a, float& c, float& s) {
    static constexpr float kCos[] = {
        1.f,         -1.f / 2,       1.f / 24,        -1.f / 720,
        1.f / 40320, -1.f / 3628800, 1.f / 479001600, -1.f / 87178291200.f};
    static constexpr float kSin[] = {
        1.f,          -1.f / 6,        1.f / 120,          -1.f / 5040,
        1.f / 362880, -1.f / 39916800, 1.f / 6227020800.f, -1.f / 1307674368000.f};
    const float a2 = a * a;
    c = kCos[7];
    s = kSin[7];
    for (int i = 6; i >= 0; --i) {
      c = c * a2 + kCos[i];
      s = s * a2 + kSin[i];
    }
    s *= a;
  }
  // The first tap's index when it lies before the start: taken modulo the length.
  static int32_t wrapBelow(int32_t k, int32_t length) {
    int32_t r = k % length;
    return r < 0 ? r + length : r;
  }

  static constexpr int kMaxTaps = 2 * kMaxQuality + 1;
  int quality_ = 1;
  float theta_ = 0;
  // Per tap t, j = t - N: the window's parts times (-1)^j (0.54, -0.46 cos(theta (N + j)),
  // -0.46 sin(theta (N + j))), and j itself.
  std::array<float, kMaxTaps> windowConst_{}, windowCos_{}, windowSin_{}, offset_{};
};

// The reader of one object: the quality arrives through setinterqual.
class InterpolatedRead {
 public:
  // Command thread (setinterqual), while the object is not computing. Negative qualities read
  // linearly; qualities above SincRead::kMaxQuality use the widest sinc.
  void setQuality(int quality);
  int quality() const { return quality_; }

  // Calls body(reader) with the reader of the current quality; a block loop instantiated per
  // reader type keeps the choice out of the sample loop.
  template <class Body>
  decltype(auto) with(Body&& body) const {
    if (quality_ == 0) return body(linear_);
    return body(sinc_);
  }

  // A single read, for control-rate objects.
  float operator()(const float* table, int32_t length, float position) const {
    return with([&](const auto& read) { return read(table, length, position); });
  }
  float operator()(const float* table, int32_t length, double position) const {
    return with([&](const auto& read) { return read(table, length, position); });
  }
  float operator()(const float* table, int32_t length, ReadPoint p) const {
    return with([&](const auto& read) { return read(table, length, p); });
  }

 private:
  int quality_ = 0;
  LinearRead linear_;
  SincRead sinc_;
};

}  // namespace vek
