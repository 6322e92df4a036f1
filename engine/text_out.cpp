/*
 * Appends text to a fixed buffer, cutting what does not fit; length_ stays below capacity_ and a
 * NUL follows the text.
 */
#include "engine/text_out.h"

#include <cstdio>
#include <cstring>

namespace vek {

void TextOut::append(std::string_view text) {
  if (text.empty()) return;
  // One byte stays reserved for the NUL: capacity 8192 and length 8190 leave room for 1.
  std::size_t room = capacity_ - 1 - length_;
  if (text.size() > room) {
    std::memcpy(buffer_ + length_, text.data(), room);
    length_ += room;
  } else {
    std::memcpy(buffer_ + length_, text.data(), text.size());
    length_ += text.size();
  }
  buffer_[length_] = 0;
}

void TextOut::printf(const char* format, ...) {
  char piece[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (n < 0) return;
  if (std::size_t(n) < sizeof piece) {
    append({piece, std::size_t(n)});
    return;
  }
  // Rare long piece: format straight into the remaining room.
  std::size_t room = capacity_ - length_;
  // The first vsnprintf consumed `args`, so the list is started again.
  va_start(args, format);
  vsnprintf(buffer_ + length_, room, format, args);
  va_end(args);
  // Here `room` includes the NUL, so n equal to room already means a lost character.
  if (std::size_t(n) >= room) {
    length_ = capacity_ - 1;
  } else {
    length_ += std::size_t(n);
  }
  buffer_[length_] = 0;
}

}  // namespace vek
