/*
 * Delays signals and control values on lines of samples, on a table or by the clock. The objects
 * with a line sized in seconds turn the time into a sample count, keep their write and read places
 * inside the length in use, and work the count out again when the sample rate changes. Of these,
 * delay and fracdelay may ask for a longer line than they hold and run on the shorter one until it
 * is taken, while delayOK allocates its line itself. Fractional reads go through linePoint, which
 * wraps positions into the line.
 */
#include "objects/delays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "engine/object_host.h"

namespace vek {

// Gives a zeroed line, or null for a size outside 1 to kMaxDelayLine or when memory runs out;
// nothing is thrown, so the caller must test the result.
std::unique_ptr<float[]> newDelayLine(int64_t n) {
  if (n <= 0 || n > kMaxDelayLine) return nullptr;
  return std::unique_ptr<float[]>(new (std::nothrow) float[std::size_t(n)]());
}

namespace {

// A position on a line of `length` > 0 samples as an index and a fraction: positions outside
// [0, length) are wrapped (in double, so that long lines keep their fractions); NaN and
// infinities read position 0.
ReadPoint linePoint(double position, int64_t length) {
  if (!(position >= 0 && position < double(length))) {
    if (!std::isfinite(position)) return {0, 0};
    // On 10 samples, -3.25 becomes 6.75: index 6, fraction 0.75.
    position -= std::floor(position / double(length)) * double(length);
    // A tiny negative position can round up to exactly the length, one past the last sample, so
    // the range is tested again.
    if (!(position >= 0 && position < double(length))) position = 0;
  }
  const auto i = int64_t(position);
  return {int32_t(i), float(position - double(i))};
}

// Variants carry these as their mode. In delay and delay1 the table order makes the variant index
// equal to the mode; in delayOK it does not, so there only mode() tells audio from control.
enum { kAudioVariant, kControlVariant };

// --- delay ---------------------------------------------------------------------------------------

constexpr std::string_view kDelayAudioIn[] = {"signal"};
constexpr std::string_view kDelayAudioOut[] = {"delayed signal"};
constexpr std::string_view kDelayTime[] = {"delay time (seconds)"};
constexpr std::string_view kDelayControlIns[] = {"delay time (seconds)", "signal value"};
constexpr std::string_view kDelayControlOut[] = {"delayed value"};
constexpr Variant kDelayVariants[] = {
    {{1, 1, 1, 0}, {{kDelayAudioIn, kDelayAudioOut, kDelayTime, {}}}},
    {{0, 0, 2, 1}, {{{}, {}, kDelayControlIns, kDelayControlOut}}, kControlVariant},
};
}  // namespace

Delay::Delay() : RatedObject(kDelayVariants) {
  useHelp(
      "delay: delays its input by a whole number of samples; the 1st control input sets the "
      "delay time in seconds (at most 64). PAGE_UP/PAGE_DOWN switch between the audio and the "
      "control variant.");
}

// "_UP" counts only in the audio variant and "_DWN" only in the control variant, so a key never
// steps past the two entries; other text is ignored.
bool Delay::command(std::string_view text, TextOut&) {
  if ((text == "_UP" && variantIndex() == kAudioVariant) ||
      (text == "_DWN" && variantIndex() == kControlVariant))
    stepVariant(text);
  return false;
}

bool Delay::setTime(float seconds) {
  if (!(seconds >= 0)) return refuse("delay:: 1st controlinput: can't have a negative delaytime.");
  if (seconds > 64)
    return refuse(
        "delay:: 1st controlinput: preventing losing performance power: the given value is too "
        "big, the size is in seconds, not in samples.");
  // No half sample is added here: 0.5 s at 44100 Hz gives 22050 samples, and a time under one
  // sample gives 0, which passes the input straight through.
  const int64_t n = saturatingInt64(double(sampleRate_) * double(seconds));
  wanted_ = n;
  // A rising time grows the line by half again, so that a glide makes few new lines.
  const int64_t spare = std::min(kMaxDelayLine, line_.size() + line_.size() / 2);
  if (n > kMaxDelayLine || line_.grow(n, spare) == GrowableBuffer<float>::Grant::refused) {
    // Gives the line up and zeroes both lengths together; with length_ at 0, process copies its
    // input and kout returns last_, so neither uses the released line.
    line_.release();
    length_ = wanted_ = 0;
    return refuse("delay: not enough memory available for this size of delay (seconds!).");
  }
  followTime();
  return true;
}

void Delay::followTime() {
  if (line_.take()) write_ = 0;  // a new line is silent
  // Runs on the line in hand when the longer one is not there yet; process and kin call again
  // while length_ is below wanted_.
  length_ = std::min(wanted_, line_.size());
  if (length_ > 0) write_ %= length_;
}

bool Delay::kin(float value, int port) {
  if (port == 0) {
    setTime(value);
    return false;
  }
  if (port != 1 || mode() != kControlVariant) return false;
  if (length_ < wanted_) followTime();
  if (length_ == 0)
    last_ = value;
  else
    line_[std::size_t(write_)] = value;
  return true;
}

bool Delay::kout(float* value, int port) {
  if (port != 0) return false;
  if (length_ == 0) {
    *value = last_;
  } else {
    // Steps first, then reads: the next slot holds the oldest value on the line. As this moves
    // write_, kout must be called once for each stored value.
    if (++write_ >= length_) write_ = 0;
    *value = line_[std::size_t(write_)];
  }
  return true;
}

void Delay::process(float** in, float** out) {
  if (length_ < wanted_) followTime();
  const float* x = in[0];
  float* y = out[0];
  const int n = blockSize;
  if (length_ == 0) {
    if (x != y) std::memmove(y, x, sizeof(float) * std::size_t(n));
    return;
  }
  float* line = line_.data();
  const int64_t length = length_;
  int64_t w = write_;
  for (int i = 0; i < n;) {
    // Runs up to the end of the line, without a wrap test per sample.
    const int run = int(std::min<int64_t>(n - i, length - w));
    for (int k = 0; k < run; ++k) {
      // Read before the output is written, so that input and output may share a buffer.
      const float v = x[i + k];
      y[i + k] = line[w + k];
      line[w + k] = v;
    }
    i += run;
    w += run;
    if (w == length) w = 0;
  }
  write_ = w;
}

void Delay::setsamplerate(int rate) {
  if (rate <= 0) return;
  // Taken at the old rate, before the base class replaces sampleRate_: 22050 samples at 44100 Hz
  // are 0.5 s, hence 24000 samples at 48000 Hz.
  const double seconds = double(wanted_) / double(sampleRate_);
  RatedObject::setsamplerate(rate);
  setTime(float(seconds));
}

void Delay::reset() {
  if (line_.data()) std::fill(line_.data(), line_.data() + line_.size(), 0.0f);
}

// --- delay1 --------------------------------------------------------------------------------------

namespace {
constexpr std::string_view kDelay1AudioIn[] = {"signal"};
constexpr std::string_view kDelay1AudioOut[] = {"signal one sample later"};
constexpr std::string_view kDelay1ControlIn[] = {"value"};
constexpr std::string_view kDelay1ControlOut[] = {"the value before"};
constexpr Variant kDelay1Variants[] = {
    {{1, 1, 0, 0}, {{kDelay1AudioIn, kDelay1AudioOut, {}, {}}}},
    {{0, 0, 1, 1}, {{{}, {}, kDelay1ControlIn, kDelay1ControlOut}}, kControlVariant},
};
}  // namespace

Delay1::Delay1() : KitObject(kDelay1Variants) {
  useHelp(
      "delay1: delays an audio signal by one sample, or (control variant) sends the value "
      "that arrived before the current one. PAGE_UP/PAGE_DOWN switch the variant.");
}

bool Delay1::command(std::string_view text, TextOut&) {
  if ((text == "_UP" && variantIndex() == kAudioVariant) ||
      (text == "_DWN" && variantIndex() == kControlVariant))
    stepVariant(text);
  return false;
}

bool Delay1::kin(float value, int port) {
  if (port != 0 || mode() != kControlVariant) return false;
  held_ = value;
  return true;
}

bool Delay1::kout(float* value, int port) {
  if (port != 0) return false;
  *value = previous_;
  // Moves on only after sending: with 5 and then 7 arriving, the second call sends 5.
  previous_ = held_;
  return true;
}

void Delay1::process(float** in, float** out) {
  const float* x = in[0];
  float* y = out[0];
  float held = held_;
  for (int i = 0; i < blockSize; ++i) {
    const float v = x[i];
    y[i] = held;
    held = v;
  }
  held_ = held;
}

// --- fracdelay -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kFracIns[] = {
    "size (seconds)", "tap at position (seconds)", "set position (seconds)",
    "set value",      "add position (seconds)",    "add value",
    "shift"};
constexpr std::string_view kFracOuts[] = {"tapped value", "value shifted out"};
constexpr Variant kFracDelay{{0, 0, 7, 2}, {{{}, {}, kFracIns, kFracOuts}}};
}  // namespace

FracDelay::FracDelay() : RatedObject(kFracDelay) {
  useHelp(
      "fracdelay: a fractional delay line driven by its inputs: 1 size (seconds), 2 tap "
      "(seconds, answers on output 1), 3 set position, 4 set value, 5 add position, 6 add value, "
      "7 shift (answers on output 2).");
}

bool FracDelay::setSize(double seconds) {
  if (!(seconds > 0))
    return refuse("fracdelay:: 1st input:: can't have a negative or zero delay size.");
  // Rounds to the nearest sample, so a size under half a sample gives a length of 0 and an object
  // whose other inputs do nothing.
  const int64_t n = saturatingInt64(double(sampleRate_) * seconds + 0.5);
  // The same size again keeps the line and what it holds.
  if (n == wanted_ && n == length_) return true;
  wanted_ = n;
  if (n > kMaxDelayLine || line_.grow(n) == GrowableBuffer<float>::Grant::refused) {
    line_.release();
    wanted_ = length_ = base_ = 0;
    return refuse(
        "fracdelay:: 1st input:: not enough memory available for this size (in seconds!).");
  }
  clearLine();
  return true;
}

void FracDelay::clearLine() {
  line_.take();
  base_ = 0;
  length_ = std::min(wanted_, line_.size());
  if (length_ == 0) return;  // shorter than half a sample: no line
  std::fill(line_.data(), line_.data() + length_, 0.0f);
  // The indexes were taken on the old line; they must lie inside this one.
  setIndex_ %= length_;
  addIndex_ %= length_;
}

int64_t FracDelay::indexOf(float seconds) const {
  const int64_t offset = saturatingInt64(double(sampleRate_) * double(seconds) + 0.5);
  // |offset| < 2^63 and base_ < 2^27: no overflow; the absolute value may then be reduced.
  int64_t index = offset + base_;
  // A place before the start is mirrored, not wrapped: -30 becomes 30. INT64_MIN has no positive
  // counterpart, hence the special case.
  if (index < 0) index = index == INT64_MIN ? INT64_MAX : -index;
  return index % length_;
}

bool FracDelay::kin(float value, int port) {
  // A line grown off the audio thread since the size was set: the size takes effect now.
  if (length_ < wanted_ && line_.take()) clearLine();
  switch (port) {
    case 0:
      setSize(value);
      return false;
    case 1: {
      if (length_ == 0) return false;
      // Counts from base_, which a shift moves; as in indexOf, a negative place is mirrored, and
      // linePoint wraps what lies past the end.
      const double p = std::fabs(double(sampleRate_) * double(value) + double(base_));
      result_ = read_(line_.data(), int32_t(length_), linePoint(p, length_));
      // Names the output that may answer, which kout checks and clears.
      pending_ = 0;
      return true;
    }
    case 2:
      if (length_ > 0) setIndex_ = indexOf(value);
      return false;
    case 3:
      if (length_ > 0) line_[std::size_t(setIndex_)] = value;
      return false;
    case 4:
      if (length_ > 0) addIndex_ = indexOf(value);
      return false;
    case 5:
      if (length_ > 0) line_[std::size_t(addIndex_)] += value;
      return false;
    case 6: {
      if (length_ == 0) return false;
      // Steps base_ back, and both indexes with it so that they keep their distance from it. On 4
      // samples with base_ at 0 it becomes 3: the last slot is sent out and zeroed, and what was
      // tapped at distance 0 is now at distance 1.
      for (int64_t* index : {&base_, &addIndex_, &setIndex_})
        if (--*index < 0) *index = length_ - 1;
      result_ = line_[std::size_t(base_)];
      line_[std::size_t(base_)] = 0;
      pending_ = 1;
      return true;
    }
    default:
      return false;
  }
}

bool FracDelay::kout(float* value, int port) {
  if (port != pending_) return false;
  *value = result_;
  pending_ = -1;
  return true;
}

void FracDelay::setsamplerate(int rate) {
  if (rate <= 0) return;
  // Taken before the rate changes. A new sample count goes through clearLine, so the contents are
  // lost.
  const double seconds = double(wanted_) / double(sampleRate_);
  const bool hadLine = wanted_ > 0;
  RatedObject::setsamplerate(rate);
  if (hadLine) setSize(seconds);
}

void FracDelay::reset() {
  if (line_.data()) std::fill(line_.data(), line_.data() + length_, 0.0f);
}

// --- delayOK -------------------------------------------------------------------------------------

namespace {

// Indexes 0..6: audio with 8 down to 2 inputs; 7..13: control with 2 up to 8 inputs. "_UP" moves
// up the table, "_DWN" down it.
constexpr Variant delayOKVariant(int index) {
  // There is one output fewer than inputs, the first input being the signal. Index 0 has 8 audio
  // inputs and 7 outputs, index 6 has 2 and 1, index 7 the same for control and index 13 again 8
  // and 7.
  if (index < 7) {
    const auto ins = int8_t(8 - index);
    return {{ins, int8_t(ins - 1), 0, 0}, {}, kAudioVariant};
  }
  const auto ins = int8_t(index - 5);
  return {{0, 0, ins, int8_t(ins - 1)}, {}, kControlVariant};
}
constexpr Variant kDelayOKVariants[] = {delayOKVariant(0),  delayOKVariant(1),  delayOKVariant(2),
                                        delayOKVariant(3),  delayOKVariant(4),  delayOKVariant(5),
                                        delayOKVariant(6),  delayOKVariant(7),  delayOKVariant(8),
                                        delayOKVariant(9),  delayOKVariant(10), delayOKVariant(11),
                                        delayOKVariant(12), delayOKVariant(13)};
constexpr int kDelayOKFirst = 6;
constexpr int64_t kDelayOKInitialLength = 1024;

}  // namespace

DelayOK::DelayOK()
    : RatedObject(kDelayOKVariants, kDelayOKFirst),
      line_(newDelayLine(kDelayOKInitialLength)),
      capacity_(kDelayOKInitialLength),
      length_(kDelayOKInitialLength),
      maximum_(bitsToFloat(0x3CBE37C6)) {
  useHelp(
      "delayOK is a multi-tap fractional audio delayline with a variable delaytime.\n\nPress "
      "PAGE_UP/PAGE_DOWN to switch from/to sampleprecision functionality, and for more/less "
      "delaytime-inputs&outputs.\n\nDoubleclick on the object to set the maximum "
      "delaytime.\n\nNotice that the (control or audio) input for the delay time does not "
      "interpolate to a new time, but switches to that time immediately, so you have to "
      "gradually go to it manually (f.e. with upsamp or port or oscil) to prevent clicks.\n\nThe "
      "control/audio inputs are for:\n1: audio input\nothers (n): set the delay time (seconds) "
      "for output n-1");
}

// Ports count from 0 here but from 1 in the text: input port 1 is the user's input 2 and drives
// output 1, which is port 0, hence the + 2.
void DelayOK::describePort(TextOut& out, int kind, int index) {
  if (kind == kAudioInput || kind == kControlInput) {
    if (index == 0)
      out.append("audio input");
    else
      out.printf("delaytime (sec) for output %i", index);
  } else if (kind == kAudioOutput || kind == kControlOutput) {
    out.printf("output for delaytime given at input %i", index + 2);
  }
}

namespace {
// Whether `text` begins with what strtod reads as an infinity or NaN ("inf", "-nan", "1e999").
bool namesNonFiniteNumber(std::string_view text) {
  // strtod needs a terminating zero, which a string_view does not promise, so up to 63 characters
  // are copied.
  char buffer[64];
  const std::size_t n = std::min(text.size(), sizeof buffer - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  char* end = nullptr;
  const double v = std::strtod(buffer, &end);
  return end != buffer && !std::isfinite(v);
}
}  // namespace

bool DelayOK::command(std::string_view text, TextOut&) {
  if (stepVariant(text)) return false;
  double m = 0;
  // Text that is no number means 0 (the line passes its signal); a number must be a time.
  if (parseNumber(text, m) ? m < 0 : namesNonFiniteNumber(text))
    fail("delayOK:: the maximum delaytime must be a finite number of seconds, 0 or more.");
  setMaximum(m);
  return false;
}

void DelayOK::setMaximum(double seconds) {
  // A negative time is no length, as text that is no number: the line passes its signal.
  if (!(seconds > 0)) {
    length_ = 0;
    maximum_ = 0;
    return;
  }
  const int64_t n = saturatingInt64(double(sampleRate_) * seconds);
  if (n == length_) return;
  if (n > capacity_) {
    // The old line is freed and both sizes zeroed before the new one is requested, so that a
    // failure leaves the object passing its signal instead of indexing a null line.
    line_.reset();
    capacity_ = length_ = 0;
    line_ = newDelayLine(n);
    if (!line_) fail("delayOK:: can't allocate enough memory for this size of delay");
    capacity_ = n;
  }
  length_ = n;
  maximum_ = float(seconds);
  if (n == 0) return;
  // After a shorter length the write place and the taps must lie inside it; the capacity stays for
  // later growth.
  write_ %= n;
  for (double& tap : taps_)
    if (tap > double(n)) tap = std::fmod(tap, double(n));
}

// Puts a tap behind the write place: with write_ at 100, a length of 44100 and 0.5 s at 44100 Hz,
// 100 - 22050 + 44100 = 22150. A time of 0, below it or above maximum_ counts as no delay.
double DelayOK::tapPosition(float seconds) const {
  double position = double(write_);
  if (seconds > 0 && seconds <= maximum_) position -= double(sampleRate_) * double(seconds);
  if (position < 0) position += double(length_);
  return position;
}

bool DelayOK::kin(float value, int port) {
  if (mode() != kControlVariant || port < 0 || port >= controlInCount) return false;
  if (port > 0) {
    if (length_ > 0) taps_[port - 1] = tapPosition(value);
    return false;
  }
  if (length_ == 0) return false;
  if (++write_ >= length_) write_ = 0;
  // The taps move with write_, so each keeps its delay until a new time arrives.
  for (double& tap : taps_)
    if (++tap >= double(length_)) tap -= double(length_);
  line_[std::size_t(write_)] = value;
  return true;
}

bool DelayOK::kout(float* value, int port) {
  if (port < 0 || port >= controlOutCount || length_ == 0) return false;
  *value = read_(line_.get(), int32_t(length_), linePoint(taps_[port], length_));
  return true;
}

template <class Read>
void DelayOK::run(const Read& read, float** in, float** out) {
  const int taps = audioOutCount;
  float* line = line_.get();
  const int64_t length = length_;
  const double rate = double(sampleRate_);
  const float maximum = maximum_;
  int64_t w = write_;
  float delays[kMaxTaps];
  for (int i = 0; i < blockSize; ++i) {
    // Every input sample of this index is read before any output sample is written.
    line[w] = in[0][i];
    for (int k = 0; k < taps; ++k)
      delays[k] = in[k + 1][i];
    for (int k = 0; k < taps; ++k) {
      const float d = delays[k];
      // Found afresh from the delay input at each sample, without taps_. A position below 0 is
      // left to linePoint: write place 5 less 7.5 on 100 samples reads at 97.5.
      double position = double(w);
      if (d > 0 && d <= maximum) position -= rate * double(d);
      out[k][i] = read(line, int32_t(length), linePoint(position, length));
    }
    if (++w == length) w = 0;
  }
  write_ = w;
}

void DelayOK::process(float** in, float** out) {
  if (length_ == 0) {
    for (int k = audioOutCount - 1; k >= 0; --k)
      if (out[k] != in[0]) std::memmove(out[k], in[0], sizeof(float) * std::size_t(blockSize));
    return;
  }
  // The generic lambda makes one run per reader type, so the reader is picked once per block and
  // not per sample.
  read_.with([&](const auto& read) { run(read, in, out); });
}

void DelayOK::setsamplerate(int rate) {
  if (rate <= 0 || rate == sampleRate_) return;
  RatedObject::setsamplerate(rate);
  // The line follows the maximum time at the new rate, so that no tap reads before its start.
  if (maximum_ > 0) setMaximum(maximum_);
  // The first tap goes to the full maximum time; the other taps stay where setMaximum left them.
  if (length_ > 0) taps_[0] = tapPosition(maximum_);
}

void DelayOK::reset() {
  if (line_) std::fill(line_.get(), line_.get() + length_, 0.0f);
}

// --- sblockOut -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kSBlockOutIns[] = {"write position (samples)", "delay (samples)"};
constexpr std::string_view kSBlockOutOut[] = {"delayed signal"};
constexpr std::string_view kSBlockOutTable[] = {"table"};
constexpr Variant kSBlockOut{{2, 1, 1, 0}, {{kSBlockOutIns, kSBlockOutOut, kSBlockOutTable, {}}}};
}  // namespace

SBlockOut::SBlockOut() : TableReader(kSBlockOut) {
  useHelp(
      "sblockOut: reads a table (filled by sblock) as a delay line. Audio input 1: the block's "
      "write position, audio input 2: the delay in samples; control input 1: the table.");
}

bool SBlockOut::kin(float value, int port) {
  if (port == 0) acceptTable(table_, value, {"sblockOut", 1});
  return false;
}

template <class Read>
void SBlockOut::run(const Read& read, float** in, float* out, const float* data, int32_t length) {
  // Only the block's first write position is read; it then advances by one per sample. From 1000,
  // the sample at index 3 with a delay of 10 reads 993.
  double w = double(in[0][0]);
  for (int i = 0; i < blockSize; ++i) {
    const float d = in[1][i];
    // An infinite or NaN delay reads at the write position, as a negative one does.
    const double position = d >= 0 && std::isfinite(d) ? w - double(d) : w;
    out[i] = read(data, length, linePoint(position, length));
    w += 1;
  }
}

void SBlockOut::process(float** in, float** out) {
  Table* table = table_.get();
  if (!table) return silence(out[0], 0, blockSize);
  // Lives to the end of the function, since the data pointer and the size come from it and run
  // still uses them.
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return silence(out[0], 0, blockSize);
  read_.with([&](const auto& read) { run(read, in, out[0], data, guard.size()); });
}

// --- delayEvent ----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kDelayEventIns[] = {"value", "delay (ms)"};
constexpr std::string_view kDelayEventOut[] = {"the value, later"};
constexpr Variant kDelayEvent{{0, 0, 2, 1}, {{{}, {}, kDelayEventIns, kDelayEventOut}}};
}  // namespace

DelayEvent::DelayEvent(const ObjectContext& context) : DelayEvent(context.host.clock()) {}

DelayEvent::DelayEvent(EngineClock& clock) : KitObject(kDelayEvent), clock_(clock) {
  useHelp(
      "delayEvent: sends each value at input 1 again after the delay (milliseconds) given at "
      "input 2; at most 63 values wait at a time.");
}

bool DelayEvent::kin(float value, int port) {
  if (port == 1) {
    // Holds for values that arrive from now on; those already waiting keep their due time.
    delayMs_ = saturatingInt(value);
  } else if (port == 0) {
    ring_[write_] = {value, clock_.nowMs() + uint32_t(delayMs_)};
    // One slot stays free, so that read_ == write_ can only mean empty. If the step makes them
    // meet, it is taken back and the value just written is ignored.
    write_ = (write_ + 1) % kRing;
    if (write_ == read_) write_ = (write_ + kRing - 1) % kRing;  // full: this one is dropped
  }
  return false;
}

bool DelayEvent::kout(float* value, int port) {
  // Only the oldest value is looked at, so values leave in the order they came: one with a short
  // delay waits behind one with a long delay. A value due at 105 is held at 105 and sent from 106
  // on.
  if (port != 0 || read_ == write_) return false;
  // Due times wrap with the clock: compared by their distance, not by their size.
  if (int32_t(ring_[read_].due - clock_.nowMs()) >= 0) return false;
  *value = ring_[read_].value;
  read_ = (read_ + 1) % kRing;
  return true;
}

// Listed in the process's object library (host/object_library.h).
namespace {
// Of these rows delayEvent alone is polled: its values fall due as time passes, with no input to
// trigger them.
constexpr ObjectRow kRows[] = {
    {"delay", make<Delay>},         {"delay1", make<Delay1>},
    {"fracdelay", make<FracDelay>}, {"delayOK", make<DelayOK>},
    {"sblockOut", make<SBlockOut>}, {"delayEvent", make<DelayEvent>, kOrdinaryNode, kPolledRole},
};
}  // namespace
extern constinit const ObjectFamily kDelayObjects{kRows, __FILE__};

}  // namespace vek
