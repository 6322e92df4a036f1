/*
 * Throws error texts as Failure; the formatted kind is cut at 1023 characters.
 */
#include "engine/failure.h"

#include <cstdio>

namespace vek {

void fail(const char* text) {
  throw Failure(text);
}

void failf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw Failure(text);
}

}  // namespace vek
