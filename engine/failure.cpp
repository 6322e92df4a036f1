/*
 * Failure texts leave here either as a thrown Failure or, when refuse runs on the audio thread,
 * through a thread-local slot that takeAudioRefusal empties. The slot holds one text, so a second
 * refusal before it is taken replaces the first.
 */
#include "engine/failure.h"

#include <cstdio>
#include <cstring>

#include "engine/audio_memory.h"

namespace vek {

namespace {
// The audio thread's refusal, as long as failf's texts may be (a longer one is cut).
struct Refusal {
  char text[1024];
  bool pending;
};
thread_local Refusal audioRefusal{};

bool keepRefusal(const char* text) {
  // Stops at 1023 characters, which leaves room for the terminator.
  const std::size_t n = strnlen(text, sizeof audioRefusal.text - 1);
  std::memcpy(audioRefusal.text, text, n);
  audioRefusal.text[n] = 0;
  audioRefusal.pending = true;
  return false;
}
}  // namespace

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

bool refuse(const char* text) {
  if (!onAudioThread()) fail(text);
  return keepRefusal(text);
}

bool refusef(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return refuse(text);
}

const char* takeAudioRefusal() {
  if (!audioRefusal.pending) return nullptr;
  audioRefusal.pending = false;
  // The text stays in the thread's buffer and is valid until its next refusal.
  return audioRefusal.text;
}

}  // namespace vek
