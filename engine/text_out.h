#pragma once
// A bounded writer over an object text buffer. Objects write replies, help texts and port
// descriptions through it, so that no text ever runs past its buffer. A text that does not fit
// fills the buffer completely, which the interpreter then reports as too long.
#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace vek {

class TextOut {
 public:
  // `capacity` counts the terminating NUL.
  TextOut(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = 0;
  }

  void append(std::string_view text);
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void clear() {
    length_ = 0;
    buffer_[0] = 0;
  }

  std::size_t length() const { return length_; }
  std::string_view view() const { return {buffer_, length_}; }
  const char* c_str() const { return buffer_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

}  // namespace vek
