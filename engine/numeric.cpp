/*
 * Reads numbers from the start of command text, skipping leading blanks and ignoring whatever
 * follows the number. Bad input never throws: parseNumber returns false, readNumber gives 0, and
 * readIndex gives -1 when out of range. The integer readers give 0 when no digit is found.
 */
#include "engine/numeric.h"

#include <cstdlib>
#include <string>

namespace vek {

bool parseNumber(std::string_view text, double& out) {
  char buffer[128];
  std::size_t n = text.size() < sizeof buffer - 1 ? text.size() : sizeof buffer - 1;
  // strtod needs a terminating NUL, which a string_view may lack; text past 127 characters is
  // dropped.
  text.copy(buffer, n);
  buffer[n] = 0;
  const char* p = buffer;
  while (*p == ' ' || *p == '\t')
    ++p;
  // strtod accepts "nan", "inf" and hexadecimal forms; the command language does not.
  const char* q = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!((*q >= '0' && *q <= '9') || (*q == '.' && q[1] >= '0' && q[1] <= '9'))) return false;
  // "0x1F" reads as 0, as if parsing stopped at the x.
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
    out = 0;
    return true;
  }
  char* end = nullptr;
  double value = std::strtod(p, &end);
  if (end == p || !std::isfinite(value)) return false;
  out = value;
  return true;
}

double readNumber(std::string_view text) {
  double value = 0;
  return parseNumber(text, value) ? value : 0.0;
}

int readIndex(std::string_view text, int highest, std::size_t* end) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  bool inRange = true;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Growth stops once the value passes highest, yet the digits are still consumed: "1234" with
    // highest 9 stops at 12, returns -1 and sets end to 4.
    if (value <= highest) value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (value > highest || (negative && value != 0)) inRange = false;
  if (end) *end = i;
  return inRange ? int(value) : -1;
}

int64_t readInteger(std::string_view text, std::size_t* end) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + uint64_t(text[i] - '0');  // wraps on overflow, never undefined
    ++i;
  }
  if (end) *end = i;
  return int64_t(negative ? 0 - value : value);
}

}  // namespace vek
