/*
 * Turns tables into sound or control values: oscillators that count loops, sample players that
 * move at the table's own rate, and a plucked string. kin stores settings and takes tables;
 * process then fills a signal block, while the control-rate objects compute one value in kin and
 * hand it out in kout. The oscillators and players read table samples under a TableGuard held for
 * the whole block or step, and keep their position from one to the next. The plucked string copies
 * the table into its own memory instead, and smooths and reads that copy.
 */
#include "objects/table_oscillators.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "objects/oscil_kernels.h"

namespace vek {

namespace {

// In the variant rows below, the four counts are signal inputs, signal outputs, control inputs and
// control outputs, in the same order as the four name lists after them, so a count and its list
// have to change together.
constexpr std::string_view kFrequencyIn[] = {"frequency (Hz)"};
constexpr std::string_view kSignalOut[] = {"signal"};

// NaN passes, since both its comparison with 0 and the refusal fail; it then equals no loop count.
bool refusedLoops(float value) {
  return value < 0 && value != -1;
}

// Puts a position that left the table back by whole lengths, p - floor(p / L) L, exactly;
// 0 for NaN and infinities.
double wrapIntoTable(double p, double length) {
  // fmod of an infinity is NaN, which no later step could bring back into the table.
  if (!std::isfinite(p)) return 0;
  // fmod keeps the sign of p: for p = -3 and length 8 it gives -3, and adding the length gives 5.
  // A tiny negative remainder can round up to the length itself, which is one past the last
  // sample, so that case becomes 0.
  double r = std::fmod(p, length);
  if (r < 0) r += length;
  return r < length ? r : 0;
}

}  // namespace

// --- oscil ------------------------------------------------------------------------------------

namespace {
enum OscilMode { kControlMode, kAudioMode };
// The audio variant uses only the first two names, as its frequency arrives as a signal; the ports
// of table and loops are the same in both variants.
constexpr std::string_view kOscilControlIns[] = {"table", "loops (-1: endless)", "frequency (Hz)"};
constexpr std::string_view kOscilValueOut[] = {"value"};
// "_UP" goes to the audio variant, any other text to the control variant.
constexpr Variant kOscilVariants[] = {
    {{0, 0, 3, 1}, {{{}, {}, kOscilControlIns, kOscilValueOut}}, kControlMode},
    {{1, 1, 2, 0}, {{kFrequencyIn, kSignalOut, {kOscilControlIns, 2}, {}}}, kAudioMode},
};
}  // namespace

Oscil::Oscil() : TableReader(kOscilVariants, kAudioMode, StepRule::upElseDown) {
  useHelp(
      "oscil: plays a table as a periodic wave, a number of loops or endlessly (-1). Audio "
      "variant: frequency signal in; \"_DWN\": control variant, each frequency value is one "
      "sample step.");
}


bool Oscil::kin(float value, int port) {
  switch (port) {
    case 0:
      acceptTable(table_, value, {"oscil", 1});
      return false;
    case 1:
      if (refusedLoops(value))
        return refuse("oscil:: 3rd input: 'loops' can only have the negative value '-1'.");
      // Must come before the two assignments below, because finished() compares the old count with
      // the old loops. A wave that has ended starts again from 0; one still playing keeps its
      // position, so there is no jump. Loops of 0 counts as finished at once.
      if (finished()) position_ = 0;
      loopCount_ = 0;
      loops_ = value;
      return false;
    case 2:
      if (mode() == kAudioMode) return false;
      value_ = step(value);
      return true;
  }
  return false;
}

bool Oscil::kout(float* value, int port) {
  if (mode() == kAudioMode || port != 0) return false;
  *value = value_;
  return true;
}

// Moves first and reads afterwards, so the first value after a reset lies one step into the table.
// The end is tested only on entry: the step that completes the last loop still returns a sample,
// and the next one returns 0.
float Oscil::step(float frequency) {
  Table* table = table_.get();
  if (!table || finished()) return 0;
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return 0;
  const int32_t n = guard.size();
  // Fixed-point table distance per output sample at 1 Hz. With 1024 samples at a rate of 48000,
  // 46.875 Hz moves exactly one table sample, which is kFixedOne.
  const double scale = double(n) / double(sampleRate_) * kFixedOne;
  loopCount_ +=
      stepCounting(position_, double(frequency) * scale, int64_t(n) << kFixedFractionBits);
  return read_(data, n, fixedPoint(position_, n));
}

// Goes with constantInput in process, which can take a constant frequency without reading the
// samples. The control variant has no signal input to mark.
bool Oscil::takesMarks(int input) const {
  return mode() == kAudioMode && input == 0;
}

void Oscil::process(float** in, float** out) {
  if (mode() != kAudioMode) return;
  Table* table = table_.get();
  if (!table || finished()) return silence(out[0], 0, blockSize);
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return silence(out[0], 0, blockSize);
  const int32_t n = guard.size();
  // A frequency marked constant is taken from its mark, without reading the samples, which
  // may not have been written; only the loops that step sample by sample need them, written
  // out first (into the output: each loop reads a sample before it writes it).
  float frequency = 0;
  const bool constant = constantInput(0, frequency);
  // For a constant frequency the block points at the single local value, not at a whole block of
  // samples, so code that indexes by sample must not run while `constant` is set.
  OscilBlock block{
      data,      n,        double(n) / double(sampleRate_), constant ? &frequency : in[0], out[0],
      blockSize, constant, &steady_};
  // The loops work on this copy of position and count; both are stored back after the read, so a
  // return in the middle of the lambda loses nothing.
  OscilPhase phase{position_, loopCount_, loops_};
  read_.with([&](const auto& read) {
    constexpr bool linear = std::is_same_v<std::decay_t<decltype(read)>, LinearRead>;
    if constexpr (linear)
      if (oscilLinearBlock(block, phase)) return;
    // Reached by reads other than linear, and by a linear block that was turned down. The
    // frequency is spread over the output and the mark cleared, so oscilBlock is only ever given a
    // signal. The second linear call goes on from the same phase, so a call that returns false
    // must leave it as it was.
    if (block.constant) {
      std::fill_n(out[0], blockSize, frequency);
      block.frequency = out[0];
      block.constant = false;
    }
    if constexpr (linear)
      oscilLinearBlock(block, phase);
    else
      oscilBlock(read, block, phase);
  });
  position_ = phase.position;
  loopCount_ = phase.loopCount;
}

// --- koscil -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kKOscilIns[] = {"table", "frequency (Hz)", "loops (-1: endless)",
                                           "trigger"};
constexpr std::string_view kValueOut[] = {"value"};
constexpr Variant kKOscil{{0, 0, 4, 1}, {{{}, {}, kKOscilIns, kValueOut}}};
}  // namespace

KOscil::KOscil() : TableReader(kKOscil) {
  useHelp(
      "koscil: control-rate table oscillator; each trigger sends the value at the position "
      "and moves on by one block's worth of time.");
}

bool KOscil::kin(float value, int port) {
  switch (port) {
    case 0:
      acceptTable(table_, value, {"koscil", 1});
      return false;
    case 1:
      // The sign is dropped so that the position only moves forward; step therefore checks just
      // the upper end of the table.
      frequency_ = std::fabs(value);
      return false;
    case 2:
      if (refusedLoops(value))
        return refuse("koscil:: 3rd input: 'loops' can only have the negative value '-1'.");
      // Unlike in oscil, a new loop count restarts the wave even while it is playing.
      loops_ = value;
      loopCount_ = 0;
      position_ = 0;
      return false;
    case 3: {
      Table* table = table_.get();
      if (!table) return false;
      // The guard has to outlive the call to step, which works on the raw sample pointer.
      TableGuard guard(*table);
      if (!guard.data()) return false;
      value_ = step(guard.data(), guard.size());
      return true;
    }
  }
  return false;
}

// Reads at the position, then advances, so the first trigger sends the table's first sample. A
// finished wave or a frequency of 0 gives 0 and leaves the position alone.
float KOscil::step(const float* data, int32_t n) {
  if (double(loopCount_) == double(loops_) || frequency_ == 0) return 0;
  const double length = double(n);
  const float value = read_(data, n, position_);
  // With blocks of 64 samples, a rate of 48000, a table of 750 samples and 1 Hz, one trigger moves
  // one table sample.
  double p = position_ + double(blockSize) * length * double(frequency_) / double(sampleRate_);
  // Written as a negation so that NaN enters the branch too and is turned into position 0.
  if (!(p < length)) {
    // Whole lengths, counted at once; an infinite step counts as endless many, NaN as none.
    const double lengths = p == p ? std::floor(p / length) : 0;
    p = wrapIntoTable(p, length);
    const double count = double(loopCount_);
    // The trigger that completes the last loop sends 0 instead of the value already read. The
    // count is set to loops_ itself, not to the sum: with 2 loops wanted and a step of 5 lengths,
    // a count of 5 would miss the equality test at the top and play on. Only whole, non-negative
    // loops can end this way; -1 and fractions go on endlessly.
    if (loops_ >= 0 && std::floor(loops_) == loops_ && count < loops_ &&
        count + lengths >= loops_) {
      loopCount_ = saturatingInt64(loops_);
      position_ = p;
      return 0;
    }
    loopCount_ = saturatingInt64(count + lengths);
  }
  position_ = p;
  return value;
}

// --- loscil -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kLOscilIns[] = {
    "table", "base frequency (Hz)", "loop start", "loop end", "loop on", "loop off"};
constexpr Variant kLOscil{{1, 1, 6, 0}, {{kFrequencyIn, kSignalOut, kLOscilIns, {}}}};
}  // namespace

LOscil::LOscil() : TableReader(kLOscil) {
  useHelp(
      "loscil: plays a sampled table at the frequency signal, relative to its base frequency, "
      "looping between the loop points or once.");
}

bool LOscil::takeTable(float value) {
  if (!acceptTable(table_, value, {"loscil", 1})) return false;
  Table* table = table_.get();
  if (!table) return true;
  TableGuard guard(*table);
  // The table's loop points and base frequency fill in only what is still 0. Values set through
  // the inputs, or taken from an earlier table, therefore stay when another table arrives.
  if (loopEnd_ == 0) loopEnd_ = guard->loopEnd;
  if (loopStart_ == 0) loopStart_ = guard->loopStart;
  if (reciprocalBase_ == 0 && guard->baseFrequency > 0)
    reciprocalBase_ = 1.0f / guard->baseFrequency;
  // A start set earlier can lie beyond the new table's end, for example 500 against 300. The table
  // stays in use and only the start is dropped.
  if (loopEnd_ < loopStart_) {
    loopStart_ = 0;
    return refuse(
        "loscil:: 1st input: warning: the table loopend point comes before the loopstart "
        "point. The loopstart point is set to zero.");
  }
  return true;
}

bool LOscil::kin(float value, int port) {
  switch (port) {
    case 0:
      takeTable(value);
      break;
    case 1:
      if (value < 0) return refuse("loscil:: 3rd controlinput: the basefreq can't be negative");
      // 0 (and NaN) leave the base unknown: the player then holds still instead of running off
      // to an infinite position.
      reciprocalBase_ = value > 0 ? 1.0f / value : 0;
      break;
    case 2:
      // The start is checked against the end in hand, and the end against the start, so the order
      // of messages matters. To move a loop from 100-200 up to 300-400, send the end first: a
      // start of 300 would be refused against 200. To move it back down, send the start first.
      // While the end is 0, no start is accepted. NaN fails both tests.
      if (!(value >= 0 && value < loopEnd_))
        return refuse(
            "loscil:: 3rd controlinput: the loopstart point must lie between 0 and the "
            "loopend point.");
      loopStart_ = value;
      break;
    case 3:
      if (!(value >= 0 && value > loopStart_))
        return refuse(
            "loscil:: 4th controlinput: the loopend point must be positive and after the "
            "loopstart point.");
      loopEnd_ = value;
      break;
    case 4:
      // Loop on also restarts from 0, whereas loop off leaves the position where it is.
      position_ = 0;
      looping_ = true;
      break;
    case 5:
      looping_ = false;
      break;
  }
  return false;
}

// Plays one block from position_. The loop mode is a template argument, so it is settled before
// the sample loop, and the position is checked before each read. A position that the last block
// left past the end, or that a shorter table has overtaken, is thus corrected here first.
template <bool kLooping, class Read>
void LOscil::run(const Read& read, const float* frequency, float* out, const float* data, int32_t n,
                 double speed) {
  const int samples = blockSize;
  const double length = double(n);
  const double start = loopStart_, end = loopEnd_;
  double p = position_;
  for (int i = 0; i < samples; ++i) {
    // A loop goes back exactly to its start, without the overshoot: with a loop of 100-200, 200.7
    // becomes 100. A single play goes to the table's last sample and is held there for as long as
    // the speed is forward. An end of 0 means no loop end, leaving only the table's length.
    if ((end != 0 && p >= end) || p >= length) p = kLooping ? start : length - 1;
    // Before the loop start (or NaN) a loop goes round to its end. A single play starts at 0
    // and is only kept from running below it: the loop start does not concern it (else a
    // table with a loop start would never get past its first sample).
    if constexpr (kLooping) {
      if (!(p >= start && p >= 0)) {
        // Without a loop end, -3 in a table of 1000 becomes 997. A step of more than one length is
        // still negative after that: -2500 gives -1500, which wrapIntoTable turns into 500.
        p = end != 0 ? end : length + p;
        if (!(p >= 0)) p = wrapIntoTable(p, length);
      }
    } else if (!(p >= 0)) {
      p = 0;
    }
    const double step = frequency[i] * speed;  // read before the write: in place is allowed
    out[i] = read(data, n, p);
    p += step;
  }
  position_ = p;
}

void LOscil::process(float** in, float** out) {
  Table* table = table_.get();
  if (!table) return silence(out[0], 0, blockSize);
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return silence(out[0], 0, blockSize);
  // Table samples per output sample for each Hz. A table recorded at 44100 with base 440, played
  // at 880 Hz by an engine at 44100, moves 2 samples at a time. An unknown base makes this 0.
  const double speed = double(guard->sampleRate) * double(reciprocalBase_) / double(sampleRate_);
  read_.with([&](const auto& read) {
    if (looping_)
      run<true>(read, in[0], out[0], data, guard.size(), speed);
    else
      run<false>(read, in[0], out[0], data, guard.size(), speed);
  });
}

// --- doscil -----------------------------------------------------------------------------------

namespace {
constexpr std::string_view kDOscilIns[] = {"table", "trigger"};
constexpr Variant kDOscil{{0, 1, 2, 0}, {{{}, kSignalOut, kDOscilIns, {}}}};
}  // namespace

DOscil::DOscil() : TableReader(kDOscil) {
  useHelp("doscil: plays a sampled table once from the start at each trigger.");
}

bool DOscil::kin(float value, int port) {
  if (port == 0) {
    if (!acceptTable(table_, value, {"doscil", 1})) return false;
    // A position at or past the size means idle, so a new table stays silent until a trigger sets
    // the position to 0.
    if (Table* table = table_.get()) position_ = double(TableGuard(*table).size());
  } else if (port == 1) {
    position_ = 0;
  }
  return false;
}

// Writes samples until the block is full or the table ends, and returns how many it wrote. The
// caller guarantees a position inside the table on entry; the test after each step keeps it so for
// the next read. With 100 samples, speed 1 and blocks of 64, the second block writes 36 and leaves
// the position at 100, which is idle.
template <class Read>
int DOscil::run(const Read& read, float* out, const float* data, int32_t n, double speed) {
  const int samples = blockSize;
  const double length = double(n);
  double p = position_;
  int i = 0;
  while (i < samples) {
    out[i++] = read(data, n, tablePoint(p, n));  // 0 <= p < L here
    p += speed;
    if (p >= length) break;
  }
  position_ = p;
  return i;
}

void DOscil::process(float** in, float** out) {
  Table* table = table_.get();
  if (!table) return silence(out[0], 0, blockSize);
  TableGuard guard(*table);
  const float* data = guard.data();
  // Plays the table at its recorded pitch: one at 22050 in an engine at 44100 moves half a sample
  // at a time.
  const double speed = double(guard->sampleRate) / double(sampleRate_);
  // A negative table rate would play backwards for ever: a one-shot needs a forward speed.
  if (!data || !(position_ < double(guard.size())) || !(speed > 0))
    return silence(out[0], 0, blockSize);
  const int played =
      read_.with([&](const auto& read) { return run(read, out[0], data, guard.size(), speed); });
  // Fills the part of the block after the table's end, which run did not write.
  silence(out[0], played, blockSize);
}

// --- pluck ------------------------------------------------------------------------------------

namespace {
constexpr std::string_view kPluckIns[] = {"buffer length (samples)", "table", "attenuation",
                                          "smoothing rate (samples)"};
constexpr Variant kPluck{{1, 1, 4, 0}, {{kFrequencyIn, kSignalOut, kPluckIns, {}}}};
}  // namespace

Pluck::Pluck() : TableReader(kPluck) {
  useHelp(
      "pluck: a plucked string: a buffer loaded from a table, smoothed every few samples and "
      "read around at the frequency signal.");
}

bool Pluck::kin(float value, int port) {
  switch (port) {
    case 0:
      setLength(value);
      break;
    case 1:
      if (!acceptTable(table_, value, {"pluck", 2})) return false;
      // A new table replaces the string at once, dropping the old sound, but keeps the reading
      // phase.
      if (table_) {
        renew();
        load(false);
      }
      break;
    case 2:
      // smooth adds four samples, so an input of 1 gives 0.2 each and a total gain of 0.8 per
      // smoothing; 1.25 would hold a constant string level.
      attenuation_ = value * 0.2f;
      break;
    case 3:
      if (!(value > 0))
        return refuse("pluck:: 4th input:: a negative or zero smrate is not allowed.");
      // Rounding up keeps the count at 1 or more: 0.3 smooths at every sample, 2.1 at every third.
      smoothEvery_ = saturatingInt64(std::ceil(double(value)));
      break;
  }
  return false;
}

bool Pluck::setLength(float value) {
  if (!(value >= 1)) return refuse("pluck:: 1st input: the bufflength can't be lower than one.");
  // Checked before the conversion below, as a float too large for int32_t has no defined result.
  if (!(value + 0.5f < float(kMaxLength) + 1))
    return refuse("pluck:: 1st input: the bufflength can't be higher than 1048576.");
  const int32_t length = int32_t(value + 0.5f);
  // Sending the length already sounding is a new pluck, which adds the table to the string. If the
  // string is still shorter than wanted, the same value asks for the memory again. 2.5 rounds to
  // 3.
  if (length != wanted_ || length != length_) {
    wanted_ = length;
    if (memory_.grow(2 * int64_t(length)) == GrowableBuffer<float>::Grant::refused)
      return refuse("pluck:: 1st input: not enough memory available for this bufflength.");
    applyLength();
  } else if (table_) {
    load(true);
  }
  return true;
}

// Takes any memory prepared so far, then cuts the length to what fits twice: with 1000 wanted and
// room for 600 floats, the string has 300 samples until process can take more. renew must follow
// the new length, since string() and spare() are offsets computed from it.
void Pluck::applyLength() {
  memory_.take();
  length_ = int32_t(std::min<int64_t>(wanted_, memory_.size() / 2));
  renew();
  phase_ = 0;
  if (table_) load(false);
}

// Both buffers anew at the current length, all zeros.
void Pluck::renew() {
  if (length_ > 0) std::fill(memory_.data(), memory_.data() + 2 * length_, 0.0f);
  current_ = 0;
}

// The table's values into the buffer (added to it for a new pluck on a sounding string),
// repeated when the buffer is the longer one.
void Pluck::load(bool add) {
  // Callers have checked that there is a table. The guard is needed only while copying.
  TableGuard guard(*table_.get());
  const float* data = guard.data();
  const int32_t n = guard.size();
  if (!data) return;
  float* b = string();
  for (int32_t i = 0; i < length_; ++i) {
    // For a table of 100 and a string of 250, string sample 230 takes table sample 30.
    const float v = data[length_ > n ? i % n : i];
    b[i] = add ? b[i] + v : v;
  }
}

// new[i] = attenuation * (b[i-2] + b[i-1] + b[i] + b[i+1]), indexes modulo the length.
void Pluck::smooth() {
  const float* b = string();
  // Written to the spare because each new sample needs old neighbours on both sides; the swap at
  // the end makes it the string.
  float* next = spare();
  const int32_t n = length_;
  const float a = attenuation_;
  auto at = [&](int32_t i) { return b[nonNegativeMod(i, n)]; };
  // The first two samples and the last one have neighbours across the ends and need the modulo;
  // those between do not. The limits keep short strings from being handled twice or overrun: with
  // 1 sample only the first loop runs, with 3 the last loop adds index 2.
  const int32_t edge = std::min<int32_t>(2, n);
  for (int32_t i = 0; i < edge; ++i)
    next[i] = a * (at(i - 2) + at(i - 1) + at(i) + at(i + 1));
  for (int32_t i = 2; i < n - 1; ++i)
    next[i] = a * (b[i - 2] + b[i - 1] + b[i] + b[i + 1]);
  for (int32_t i = std::max<int32_t>(edge, n - 1); i < n; ++i)
    next[i] = a * (at(i - 2) + at(i - 1) + at(i) + at(i + 1));
  current_ = 1 - current_;
}

template <class Read>
void Pluck::run(const Read& read, const float* frequency, float* out) {
  const int32_t n = length_;
  const double inv = 1.0 / double(sampleRate_);
  double phase = phase_;
  int64_t count = smoothCount_;
  const int64_t every = smoothEvery_;
  const int samples = blockSize;
  for (int i = 0; i < samples; ++i) {
    if (++count >= every) {
      count = 0;
      smooth();
    }
    phase += frequency[i] * inv;
    // Brings the phase back into [0, 1) for frequencies of either sign. A tiny negative phase can
    // round to 1, and infinities and NaN stay out of range; all of these become 0.
    if (!(phase >= 0 && phase < 1)) {
      phase -= std::floor(phase);
      if (!(phase >= 0 && phase < 1)) phase = 0;
    }
    const double q = n * phase;
    int32_t index = int32_t(q + 0.5);  // the nearest sample; the fraction lies in [-1/2, 1/2]
    // Taken before the index is folded back. With 100 samples and phase 0.997, q is 99.7, the
    // index 100 and the fraction -0.3; the index then becomes 0, and the point still lies just
    // before it.
    const float frac = float(q - index);
    if (index >= n) index -= n;
    // string() is asked for at every sample because smooth may have swapped the buffers within
    // this block.
    out[i] = read(string(), n, ReadPoint{index, frac});
  }
  phase_ = phase;
  smoothCount_ = count;
}

void Pluck::process(float** in, float** out) {
  // A string cut short for lack of memory is started anew at a greater length once the control
  // thread has prepared it.
  if (length_ < wanted_ && memory_.take()) applyLength();
  if (!table_ || length_ == 0) return silence(out[0], 0, blockSize);
  read_.with([&](const auto& read) { run(read, in[0], out[0]); });
}

// --- registration -----------------------------------------------------------------------------

namespace {
// The family below is declared extern because a const object at namespace scope is otherwise
// visible only in its own source.
constexpr ObjectRow kRows[] = {
    {"pluck", make<Pluck>},   {"oscil", make<Oscil>},   {"loscil", make<LOscil>},
    {"doscil", make<DOscil>}, {"koscil", make<KOscil>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kTableOscillatorObjects{kRows, __FILE__};

}  // namespace vek
