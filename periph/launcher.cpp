/*
 * Holds two objects: one runs an external program and turns its printed lines into control values,
 * the other clamps a signal or a value. For the program, kin starts the process and a reader
 * thread; the reader cuts the output into lines and hands them to take, which stores values on
 * per-output stacks or replaces the command line. kout pops those stacks when polled. mutex_
 * covers the stacks and the command line, while the process and the wake pipe rely on stop joining
 * the reader before they are touched.
 */
#include "periph/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "engine/object_registry.h"

namespace vek {

namespace {

constexpr std::string_view kApplicationIn[] = {"start (not 0) or stop (0) the program"};
constexpr std::string_view kApplicationOuts[9] = {
    "values for 0 in the program's lines", "values for 1 in the program's lines",
    "values for 2 in the program's lines", "values for 3 in the program's lines",
    "values for 4 in the program's lines", "values for 5 in the program's lines",
    "values for 6 in the program's lines", "values for 7 in the program's lines",
    "values for 8 in the program's lines"};

// The four counts are audio inputs, audio outputs, control inputs and control outputs, and the
// label spans follow in the same order. The span is cut to the count so the two agree.
constexpr Variant applicationVariant(int outputs) {
  return {{0, 0, 1, int8_t(outputs)},
          {{{}, {}, kApplicationIn, std::span(kApplicationOuts, std::size_t(outputs))}}};
}

constexpr std::array kApplicationVariants{
    applicationVariant(1), applicationVariant(2), applicationVariant(3),
    applicationVariant(4), applicationVariant(5), applicationVariant(6),
    applicationVariant(7), applicationVariant(8), applicationVariant(9)};

constexpr std::size_t kReadPiece = 2048;

// A decimal integer as a C library conversion reads one: leading digits, 0 when there are none.
long leadingInteger(std::string_view word) {
  // The copy supplies the terminating zero that strtol needs and a string_view lacks.
  return std::strtol(std::string(word).c_str(), nullptr, 10);
}
float leadingNumber(std::string_view word) {
  return std::strtof(std::string(word).c_str(), nullptr);
}

// Cuts the next word off the front of rest; an empty result means nothing but spaces was left.
// From " 0 1.5" it returns "0" and leaves " 1.5".
std::string_view nextWord(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find(' ');
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

}  // namespace

// --- application -----------------------------------------------------------------------------

Application::Application() : KitObject(kApplicationVariants) {
  useHelp(
      "application: starts the program of its command line (set by a text) when its input gets "
      "a value other than 0, and stops reading it at 0. Lines the program prints as "
      "< k v k v ... send each value v on output k (0 to 9); other printed lines become the "
      "command line. %CLASSPATH% in a command line stands for the class path.");
}

Application::~Application() {
  stop();
}

void Application::stop() {
  // The byte ends the reader's poll; without it the join would wait for as long as the program
  // stays silent. The tests for -1 matter because stop also runs when nothing was started.
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
  }
  reader_.join();
  // The descriptors the reader waited on close only after it has ended.
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  // Released last, since the reader was using this process's output descriptor.
  process_.reset();
}

std::vector<std::string> Application::arguments() {
  std::lock_guard lock(mutex_);
  return splitCommandLine(commandLine_);
}

bool Application::kin(float value, int port) {
  if (port != 0) return false;
  // Every value at this input, 0 included, first ends the current reader, so there is one process
  // and one reader at a time.
  stop();
  if (value == 0) return false;
  Process::StartError error;
  process_ = Process::start(arguments(), false, error);
  // The pipe is close-on-exec so that programs started later do not inherit its ends.
  if (!process_ || pipe2(wake_, O_CLOEXEC) != 0) {
    process_.reset();
    wake_[0] = wake_[1] = -1;
    fail("application:: could not start your application.");
  }
  if (!reader_.start([this] { readOutput(); }, 256 * 1024, "vek-launcher")) {
    stop();
    fail("application:: could not start your application.");
  }
  return false;
}

void Application::readOutput() {
  // Text that arrives in pieces is joined up to its line feed; each whole line is taken
  // alone, so two lines in one read are two lines.
  std::string pending;
  char piece[kReadPiece];
  pollfd fds[2] = {{process_->output(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the output, so a program that prints without pause cannot delay stop.
    if (fds[1].revents) return;
    const ssize_t n = read(fds[0].fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the program ended or closed its output
    pending.append(piece, std::size_t(n));
    std::size_t lineEnd;
    // One read may complete several lines; what follows the last line feed stays in pending for
    // the next read.
    while ((lineEnd = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), lineEnd);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take(line);
      pending.erase(0, lineEnd + 1);
    }
    // A line longer than a piece without its line feed counts as a line of its own.
    if (pending.size() >= kReadPiece) {
      take(pending);
      pending.clear();
    }
  }
}

void Application::take(std::string_view line) {
  if (!line.empty() && line[0] == '<') {
    pushValues(line.substr(1));
    return;
  }
  std::string commandLine(line);
  // Added before the class path is filled in, so the marker stays the last text of the line.
  commandLine += ' ';
  commandLine += kMarker;
  static constexpr std::string_view kClassPath = "%CLASSPATH%";
  if (std::size_t at = commandLine.find(kClassPath); at != std::string::npos) {
    const char* classPath = std::getenv("CLASSPATH");
    commandLine.replace(at, kClassPath.size(), classPath ? classPath : "");
  }
  std::lock_guard lock(mutex_);
  commandLine_ = std::move(commandLine);
}

void Application::pushValues(std::string_view rest) {
  std::lock_guard lock(mutex_);
  for (;;) {
    std::string_view key = nextWord(rest);
    std::string_view value = nextWord(rest);
    if (value.empty()) return;  // a lone last word is no pair
    // Keys wrap round the number of outputs, so 12 addresses output 2. A negative remainder, as
    // from -3, is skipped because it cannot index the stacks.
    const long k = leadingInteger(key) % kOutputs;
    if (k < 0) continue;
    Stack& stack = stacks_[k];
    // A full stack drops the new value and keeps the older ones. kout takes from the top: after "<
    // 0 1 0 2" output 0 gives 2, then 1.
    if (stack.count < kStackDepth) stack.values[stack.count++] = leadingNumber(value);
  }
}

bool Application::kout(float* value, int port) {
  if (port < 0 || port >= kOutputs) return false;
  std::lock_guard lock(mutex_);
  Stack& stack = stacks_[port];
  if (stack.count == 0) return false;
  *value = stack.values[--stack.count];
  return true;
}

// Discards waiting values but keeps the command line and the running program.
void Application::reset() {
  std::lock_guard lock(mutex_);
  for (Stack& stack : stacks_)
    stack.count = 0;
}

bool Application::command(std::string_view text, TextOut&) {
  if (text == "_UP" || text == "_DWN")
    stepVariant(text);
  else
    take(text);
  return false;
}

// --- clipClap --------------------------------------------------------------------------------

namespace {
constexpr std::string_view kClipAudioIn[] = {"signal"};
constexpr std::string_view kClipAudioOut[] = {"signal between the bounds"};
constexpr std::string_view kClipIns[] = {"upper bound", "lower bound", "value to clamp"};
constexpr std::string_view kClipOut[] = {"value between the bounds"};
enum ClipMode { kClipAudio, kClipControl };
constexpr Variant kClipVariants[] = {
    {{1, 1, 2, 0}, {{kClipAudioIn, kClipAudioOut, std::span(kClipIns, 2), {}}}, kClipAudio},
    {{0, 0, 3, 1}, {{{}, {}, kClipIns, kClipOut}}, kClipControl},
};
}  // namespace

// With crossed bounds the order of the tests shows: for upper -1 and lower 1, an input of 0 gives
// -1 but an input of -2 gives 1.
ClipClap::ClipClap() : KitObject(kClipVariants) {
  useHelp(
      "clipClap: clamps between an upper bound (input 1) and a lower bound (input 2); the upper "
      "bound is tested first. _UP: control values at input 3; _DWN: an audio signal.");
}

// A new bound returns false and leaves last_ as it was; it takes effect with the next value to
// clamp.
bool ClipClap::kin(float value, int port) {
  if (port == 0) {
    upper_ = value;
  } else if (port == 1) {
    lower_ = value;
  } else if (port == 2 && mode() == kClipControl) {
    last_ = clamp(value);
    return true;
  }
  return false;
}

bool ClipClap::kout(float* value, int port) {
  if (port != 0 || mode() != kClipControl) return false;
  *value = last_;
  return true;
}

void ClipClap::process(float** in, float** out) {
  if (mode() != kClipAudio) return;
  const float* x = in[0];
  float* y = out[0];
  for (int i = 0; i < blockSize; ++i)
    y[i] = clamp(x[i]);
}


// --- registry --------------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"application", make<Application>, kOrdinaryNode, kPolledRole | kOffAudioInputsRole},
    {"clipClap", make<ClipClap>, kOrdinaryNode, kOffAudioInputsRole},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kLauncherObjects{kRows, __FILE__};

}  // namespace vek
