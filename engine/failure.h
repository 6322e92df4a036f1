#pragma once
// Objects and the engine report a failure by throwing its text. Whoever runs the command or the
// propagation catches it: a command turns it into its "_" reply, the engine threads post it to
// the MessageQueue. process() never throws.
#include <cstdarg>
#include <string>

namespace vek {

class Failure {
 public:
  explicit Failure(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void fail(const char* text);
[[noreturn]] void failf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vek
