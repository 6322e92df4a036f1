#pragma once
// Objects and the engine report a failure by throwing its text. Whoever runs the command or the
// propagation catches it: a command turns it into its "_" reply, the engine threads post it to
// the MessageQueue. process() never throws.
//
// kin refuses a value with refuse() instead: a throw allocates its exception, and kin may run
// on the audio thread. There refuse() keeps a copy of the text for the walk that delivered the
// value, which reports it as it reports a thrown failure; elsewhere it throws.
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

// In kin, and in what kin calls to check a value: `return refuse(text);`. Off the audio thread
// it throws Failure(text); on the audio thread it keeps the text (without a heap call) and
// answers false, so that kin returns at once, as a throw would have left it. (Where kin answers
// false after the check in any case, the answer needs no test.)
[[nodiscard]] bool refuse(const char* text);
[[nodiscard]] bool refusef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Audio thread, after kin: the text of the value it refused, or null; the text is forgotten.
const char* takeAudioRefusal();

}  // namespace vek
