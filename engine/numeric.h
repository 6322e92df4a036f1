#pragma once
// Conversions that stay defined on every input: NaN, infinities and huge values included.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vek {

// Control values travel as 32-bit patterns; these reinterpret, never convert numerically.
inline float bitsToFloat(uint32_t bits) {
  return std::bit_cast<float>(bits);
}
inline uint32_t floatToBits(float value) {
  return std::bit_cast<uint32_t>(value);
}

// Truncation toward zero that saturates at the int32 range; NaN gives 0. Use it wherever a
// value becomes an index, count, size or bit operand.
inline int32_t saturatingInt(double x) {
  if (!(x == x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(x);
}

inline int64_t saturatingInt64(double x) {
  if (!(x == x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(x);
}

// a mod n in [0, n) for n > 0, also for negative a.
inline int64_t nonNegativeMod(int64_t a, int64_t n) {
  int64_t r = a % n;
  return r < 0 ? r + n : r;
}

// True when 0 <= x < n; false for NaN.
inline bool inRange(double x, double n) {
  return x >= 0 && x < n;
}

// Reads a decimal number at the start of `text` as strtod does (leading blanks, sign, digits,
// fraction, exponent). NaN, infinities and text that is no number are refused.
bool parseNumber(std::string_view text, double& out);

// The lenient form used where the protocol says non-numeric text reads as 0.
double readNumber(std::string_view text);

// Signed decimal integer as the command language reads it: leading blanks skipped, an optional
// sign and the digits taken, reading stops at the first other character. Read in 64 bits so
// that 3212836864 and -1082130432 give the same low 32 bits. `end` receives the stop position.
int64_t readInteger(std::string_view text, std::size_t* end = nullptr);
inline int32_t readInt32(std::string_view text, std::size_t* end = nullptr) {
  return int32_t(uint32_t(uint64_t(readInteger(text, end))));
}

// An index (object id, port code) read as readInteger reads it: the value when it lies in
// 0..`highest`, else -1, also when the digits overflow 64 bits. An index never wraps onto
// another one.
int readIndex(std::string_view text, int highest, std::size_t* end = nullptr);

}  // namespace vek
