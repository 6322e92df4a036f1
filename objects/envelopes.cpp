/*
 * Produces envelopes, glides and held values for patches, as signals or as control values. The
 * breakpoint envelopes share one engine: command stores a checked list, start picks a segment, and
 * step yields one value per call, called once per trigger by KBreakpoints and once per sample by
 * ABreakpoints. TLine moves a position through a table instead; its notes and loop points arrive
 * through kin and take effect in the next process or controlStep call. Port moves on by one step
 * for each value it receives, and SampHold passes or freezes its input according to a gate. The
 * table of rows at the end ties the object names to their creators.
 */
#include "objects/envelopes.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/numeric.h"
#include "engine/object_registry.h"

namespace vek {

namespace {

constexpr std::string_view kValueOut[] = {"value"};
constexpr std::string_view kSignalOut[] = {"signal"};

// A table position known to lie in [0, length - 1].
ReadPoint pointAt(double position) {
  // The cast cuts off the fraction, which rounds down only for positions of 0 or more. 2.25
  // becomes point 2 with fraction 0.25, and a position of length - 1 has fraction 0.
  const int32_t i = int32_t(position);
  return {i, float(position - double(i))};
}

}  // namespace

// --- kline, aline, kexpon, aexpon ----------------------------------------------------------

namespace {
constexpr std::string_view kKLineIns[] = {"startpoint (segment number, from 1)", "trigger"};
constexpr std::string_view kKLineOuts[] = {"value", "number of the segment just completed"};
constexpr std::string_view kALineIns[] = {"startpoint (segment number, from 1)"};
// The four counts are signal inputs, signal outputs, control inputs and control outputs; the name
// lists follow in the same order and must agree with them.
constexpr Variant kKLine{{0, 0, 2, 2}, {{{}, {}, kKLineIns, kKLineOuts}}};
constexpr Variant kALine{{0, 1, 1, 0}, {{{}, kSignalOut, kALineIns, {}}}};
}  // namespace

// perBlock sets how much time one step covers: a whole block for the triggered objects, a single
// sample for the signal ones. It has to be set before retime derives the step from it.
BreakpointEnvelope::BreakpointEnvelope(const char* name, bool exponential, bool perBlock,
                                       const Variant& variant)
    : RatedObject(variant), name_(name), exponential_(exponential), perBlock_(perBlock) {
  retime();
}

void BreakpointEnvelope::setbuffersize(int n) {
  blockSize = n;
  retime();
}

// Changes the step length without moving the running segment. The time gone by is put into base_
// while timeStep_ still has its old value; done later, the steps already taken would be counted at
// the new length. With 64-sample blocks at 44100 Hz a per-block step is 64 / 44100, about 1.45 ms.
// The slope and growth depend on the segment and the step, so they are worked out anew.
void BreakpointEnvelope::retime() {
  base_ = elapsed();
  steps_ = 0;
  timeStep_ = (perBlock_ ? double(blockSize) : 1.0) / double(sampleRate_);
  shapeSegment();
}

// The per-step constants of the running segment. The exponential factor is taken exactly on the
// next step and then grown by one multiplication per step, so no step calls pow.
void BreakpointEnvelope::shapeSegment() {
  Segment& s = segment_;
  // A segment of no duration has neither slope nor growth, since both divide by the duration; step
  // gives its start point without using them.
  if (s.duration > 0) {
    s.slope = (s.end - s.start) / s.duration;
    // For a segment from 1 to 4 lasting two steps the ratio is 4 and the growth 4^(1/2) = 2, so
    // the factor runs 1, 2, 4.
    if (exponential_) s.growth = std::pow(s.ratio, timeStep_ / s.duration);
  }
  // The running factor belongs to the old step length or the old segment, so the next step has to
  // compute it from the elapsed time before multiplying can resume.
  exact_ = true;
}

// Reads points and durations in turn, separated by blanks or commas, into a local list that
// replaces list_ only at the end, after the checks. A usable list has an odd count, 2m + 1 values
// for m segments: "0, 1, 10, 2, 0" rises to 10 in one second and falls back in two. Points sit at
// even indices, durations at odd ones. An empty text counts as an even number of values.
bool BreakpointEnvelope::command(std::string_view text, TextOut&) {
  if (text == "_UP" || text == "_DWN") return false;
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::vector<double> values;
  for (std::size_t at = spaced.find_first_not_of(" \t\r\n"); at != std::string::npos;) {
    const std::size_t end = spaced.find_first_of(" \t\r\n", at);
    values.push_back(readNumber(std::string_view(spaced).substr(at, end - at)));
    at = end == std::string::npos ? end : spaced.find_first_not_of(" \t\r\n", end);
  }
  if (values.size() % 2 == 0) failf("%s: there is an even number of initial parameters.", name_);
  if (values.size() < 3) failf("%s: there are less then 3 initial parameters.", name_);
  for (std::size_t i = 1; i < values.size(); i += 2)
    if (values[i] < 0) failf("%s: a given duration parameter is negative.", name_);
  // The exponential form multiplies its way from point to point by the ratio end / start, which
  // needs points that are not zero and share one sign.
  if (exponential_) {
    for (std::size_t i = 0; i < values.size(); i += 2)
      if (values[i] == 0) failf("%s: there is an envelope-point which is zero.", name_);
    for (std::size_t i = 2; i < values.size(); i += 2)
      if ((values[i] > 0) != (values[0] > 0))
        failf(
            "%s: at least one envelope-point has another sign than the other ones; the "
            "envelope can be only positive or only negative.",
            name_);
  }
  list_ = std::move(values);  // the running segment goes on; its successors come from this list
  return false;
}

bool BreakpointEnvelope::start(float value) {
  // Written as a negated comparison so that NaN is ignored too, along with 0, negative numbers and
  // a start before any list has arrived.
  if (list_.empty() || !(value >= 1)) return true;
  const int64_t k = saturatingInt64(value);
  if (k > int64_t(list_.size() / 2))
    return refusef("%s: 1st input: this startpoint does not exist.", name_);
  // Segment k shares its first point with the end of segment k - 1, so segments begin two values
  // apart. With the five values 0 1 10 2 0, k = 2 gives index 2: start 10, duration 2, end 0.
  const std::size_t at = std::size_t(2 * (k - 1));
  segment_.start = list_[at];
  segment_.duration = list_[at + 1];
  segment_.end = list_[at + 2];
  // With a start point of 0 this division has no usable result, but a linear envelope does not
  // read the ratio and an exponential list holds no zero.
  segment_.ratio = segment_.end / segment_.start;
  next_ = at + 3;
  number_ = int(k);
  base_ = 0;
  // step counts up before it computes, so beginning at -1 makes the first value fall at time 0,
  // exactly on the start point. It also keeps a segment of no duration from being skipped before
  // it has given that value.
  steps_ = -1;
  finished_ = false;
  shapeSegment();
  return true;
}

// The list may have been replaced by a shorter one since the segment began: an index past its
// end means the list is exhausted.
bool BreakpointEnvelope::nextSegment() {
  if (next_ + 1 >= list_.size()) return false;
  Segment& s = segment_;
  s.start = s.end;
  s.duration = list_[next_];
  s.end = list_[next_ + 1];
  s.ratio = s.end / s.start;
  next_ += 2;
  ++number_;
  base_ = 0;
  // Zero here, not -1 as in start: the previous segment has already given the shared point, so the
  // first value of this one lies one step in.
  steps_ = 0;
  shapeSegment();
  return true;
}

// Moves one step on and returns the value there, or 0 once the list is used up. ended receives the
// segment's number when the step reaches its end, else 0. For a segment lasting three steps after
// a start, four calls give times 0, 1, 2 and 3 steps, the last being the end point; the fifth call
// moves to the next segment.
double BreakpointEnvelope::step(int& ended) {
  ended = 0;
  if (finished_) return 0;
  // Times that are equal but for the rounding of the step count as equal.
  const double tolerance = timeStep_ * 1e-6;
  // A loop, since a following segment may have no duration: it is passed in the same call and only
  // its end point counts, as the start of the next one. So a duration of 0 makes a jump.
  while (elapsed() >= segment_.duration - tolerance) {
    if (!nextSegment()) {
      finished_ = true;
      return 0;
    }
  }
  ++steps_;
  const double elapsed = this->elapsed();
  const Segment& s = segment_;
  double value = s.start;
  // A segment of no duration reached by a start holds its start point for the one step it
  // lasts (t / d would be 0 / 0).
  if (s.duration > 0) {
    if (!exponential_) {
      value = s.start + s.slope * elapsed;
    } else {
      segment_.factor =
          exact_ ? std::pow(s.ratio, elapsed / s.duration) : segment_.factor * s.growth;
      exact_ = false;
      value = s.start * segment_.factor;
    }
  }
  // Asks whether one more step would pass the end. With a duration of three steps, time 2 gives 3
  // against 3 and reports nothing, while time 3 gives 4 against 3 and reports the segment.
  if (elapsed + timeStep_ > s.duration + tolerance) ended = number_;
  return value;
}

KBreakpoints::KBreakpoints(const char* name, bool exponential)
    : BreakpointEnvelope(name, exponential, true, kKLine) {
  useHelp(exponential
              ? "kexpon: an exponential breakpoint envelope from the object text (point, "
                "duration in seconds, point, ...), one block's step per trigger."
              : "kline: a linear breakpoint envelope from the object text (point, duration in "
                "seconds, point, ...), one block's step per trigger.");
}

// A start point only sets up the segment; the value appears with the next trigger, which works out
// both the value and the segment number that kout hands over.
bool KBreakpoints::kin(float value, int port) {
  if (port == 0) start(value);
  if (port != 1) return false;
  value_ = float(step(ended_));
  return true;
}

bool KBreakpoints::kout(float* value, int port) {
  if (port == 0) {
    *value = value_;
    return true;
  }
  if (port != 1 || ended_ == 0) return false;
  *value = float(ended_);
  // Cleared once read, so a finished segment's number goes out once per report; 0 stands for
  // nothing to send, which works because segments count from 1.
  ended_ = 0;
  return true;
}

ABreakpoints::ABreakpoints(const char* name, bool exponential)
    : BreakpointEnvelope(name, exponential, false, kALine) {
  useHelp(exponential
              ? "aexpon: an exponential breakpoint envelope from the object text (point, "
                "duration in seconds, point, ...), as a signal."
              : "aline: a linear breakpoint envelope from the object text (point, duration in "
                "seconds, point, ...), as a signal.");
}

bool ABreakpoints::kin(float value, int port) {
  if (port == 0) start(value);
  return false;
}

void ABreakpoints::process(float**, float** out) {
  float* y = out[0];
  const int samples = blockSize;
  int ended;
  for (int i = 0; i < samples; ++i) {
    // Checked before each sample, so the rest of the block is silenced as soon as the list runs
    // out, and later blocks are silent from their first sample until a new start.
    if (finished()) return silence(y, i, samples);
    y[i] = float(step(ended));
  }
}

// --- tline --------------------------------------------------------------------------------

namespace {
constexpr std::string_view kTLineIns[] = {"table",
                                          "amplitude (note on), 0: note off",
                                          "sustain point (table points)",
                                          "release point (table points)",
                                          "frequency (1: one table point per millisecond)",
                                          "trigger"};
constexpr Variant kTLineVariants[] = {
    {{0, 1, 5, 0}, {{{}, kSignalOut, std::span(kTLineIns).first(5), {}}}, 0},
    {{0, 0, 6, 1}, {{{}, {}, kTLineIns, kValueOut}}, 1},
};
}  // namespace

TLine::TLine() : TableReader(kTLineVariants) {
  useHelp(
      "tline: plays a table as an envelope: from the start at note-on, looping between the "
      "sustain and release points until note-off, then on to the end.");
}


void TLine::takeTable(float value) {
  Table* before = table_.get();
  auto connected = [&] {
    Table* now = table_.get();
    if (!now || now == before) return;
    // Any newly connected table is treated as released, so it does not loop before the next
    // note-on. The first table also supplies its loop points and base frequency, and the position
    // is put on its last point; a table that replaces another keeps the current position.
    released_ = true;
    if (before) return;
    TableGuard guard(*now);
    if (guard->loopStart >= 0) sustain_ = guard->loopStart;
    if (guard->loopEnd >= 0) release_ = guard->loopEnd;
    if (guard->baseFrequency > 0) {
      frequency_ = guard->baseFrequency;
      rateChanged();
    }
    position_ = std::max(0, guard.size() - 1);
  };
  const TableInput::Outcome outcome = table_.take(value);
  connected();  // also before the warning, which follows a table that was taken
  reportTable(outcome, {"tline", 1});
}

// Jumps to the release point and rescales the amplitude so that the level carries on from the last
// value played. With amplitude 1, a last table value of 0.8 and 0.4 at the release point, the
// amplitude becomes 2, and 2 * 0.4 is 0.8 again. If the release point is 0 no factor can match the
// level, so the division is left out. A second note-off does nothing.
void TLine::noteOff() {
  if (released_) return;
  released_ = true;
  Table* table = table_.get();
  if (!table) {
    position_ = release_;
    return;
  }
  TableGuard guard(*table);
  const float* data = guard.data();
  const double last = double(guard.size()) - 1;
  position_ = release_;
  // Has to come before the clamps: for an empty table last is -1, and std::clamp needs its lower
  // bound to be no greater than its upper one.
  if (!data) return;
  // Both points as the next block would play them: inside the table.
  const float before = read_(data, guard.size(), pointAt(std::clamp(lastPlayed_, 0.0, last)));
  const float after = read_(data, guard.size(), pointAt(std::clamp(release_, 0.0, last)));
  amplitude_ = after == 0 ? amplitude_ * before : amplitude_ * before / after;
}

void TLine::noteOn(float amplitude) {
  // A note that interrupts a sounding one keeps the old position and amplitude, which process
  // fades out beneath the new start to avoid a jump. After a finished envelope there is nothing to
  // fade.
  if (!finished_) {
    oldPosition_ = position_;
    oldAmplitude_ = amplitude_;
    fadeDone_ = 0;
  }
  amplitude_ = amplitude;
  position_ = 0;
  released_ = false;
  finished_ = false;
}

bool TLine::kin(float value, int port) {
  switch (port) {
    case 0:
      takeTable(value);
      break;
    case 1:
      if (value == 0)
        noteOff();
      else
        noteOn(value);
      break;
    case 2:
      if (value < 0)
        return refuse("tline:: 3rd input: you can't have a negative (sustain) table point.");
      if (value >= 0) sustain_ = value;  // NaN is no point
      break;
    case 3:
      if (value < 0)
        return refuse("tline:: 4rd input: you can't have a negative (release) table point.");
      if (value >= 0) release_ = value;
      break;
    case 4:
      if (value < 0)
        return refuse("tline:: 5th input: sorry, but you can't have a negative frequency.");
      if (value >= 0) {
        frequency_ = value;
        rateChanged();
      }
      break;
    case 5:
      value_ = controlStep();
      return true;
  }
  return false;
}

// Brings the points and the position into line with the table as it is now, since it may have
// changed since the last call. The table's own loop points and frequency are taken over only when
// they differ from those last seen; otherwise they would overwrite the values set through kin on
// each call.
void TLine::prepare(const TableGuard& guard, bool controlRate) {
  if (guard->loopStart != seenLoopStart_ || guard->loopEnd != seenLoopEnd_ ||
      guard->baseFrequency != seenBase_) {
    seenLoopStart_ = guard->loopStart;
    seenLoopEnd_ = guard->loopEnd;
    seenBase_ = guard->baseFrequency;
    if (seenLoopStart_ >= 0) sustain_ = seenLoopStart_;
    if (seenLoopEnd_ >= 0) release_ = seenLoopEnd_;
    if (seenBase_ > 0) {
      frequency_ = seenBase_;
      rateChanged();
    }
  }
  const double length = guard.size();
  // At control rate the release point is set just below the last point, because the position is
  // limited to length - 1 two lines down and could otherwise never pass it to loop. With 100
  // points the release becomes 98.99 and the sustain 98.98, so a position held at 99 still goes
  // back.
  if (release_ >= length) release_ = length - (controlRate ? 1.01 : 1);
  if (sustain_ >= length) sustain_ = length - (controlRate ? 1.02 : 1);
  if (position_ > length - 1) position_ = length - 1;
}

void TLine::process(float**, float** out) {
  float* y = out[0];
  Table* table = table_.get();
  if (!table) return silence(y, 0, blockSize);
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return silence(y, 0, blockSize);  // an empty table has no points to play
  prepare(guard, false);
  const int32_t n = guard.size();
  const double last = double(n) - 1;
  const int samples = blockSize;
  if (oldPosition_ >= last) oldPosition_ = -1;  // interrupted at its end: nothing to fade
  read_.with([&](const auto& read) {
    double p = position_;
    for (int i = 0; i < samples; ++i) {
      // A finished envelope holds the table's last point, not scaled by the amplitude.
      float v = data[n - 1];
      if (!finished_) {
        // The loop: until note-off, passing the release point leads back to the sustain point.
        // When both lie on the last point the loop has no length, and treating it as released lets
        // the next advance end the envelope.
        if (!released_ && p > release_) {
          p = sustain_;
          if (sustain_ == release_ && release_ == last) released_ = true;
        }
        if (p > last) {
          finished_ = true;
          p = last;
        } else {
          v = amplitude_ * read(data, n, pointAt(p));
          lastPlayed_ = p;
          p += speed_;
        }
      }
      // The fade runs over kFadeLength samples, across as many blocks as that takes.
      if (oldPosition_ >= 0) {
        // The old note's weight falls from 1 on the first sample to 0 in equal steps; halfway
        // through, both notes count for half. The old position moves by one table point per
        // sample, whatever speed_ is, and stops at the last point.
        const float w = 1 - float(fadeDone_) / kFadeLength;
        v = (1 - w) * v + oldAmplitude_ * w * read(data, n, pointAt(oldPosition_));
        oldPosition_ = std::min(oldPosition_ + 1, last);
        if (++fadeDone_ == kFadeLength) oldPosition_ = -1;
      }
      y[i] = v;
    }
    position_ = p;
  });
}

// The triggered counterpart of process: reads one value, then moves on by as many samples as a
// block holds. It does no fade between notes.
float TLine::controlStep() {
  Table* table = table_.get();
  if (!table) return 0;
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return 0;
  prepare(guard, true);
  const int32_t n = guard.size();
  const double last = double(n) - 1;
  if (finished_) return data[n - 1];
  if (!released_ && position_ > release_) position_ = sustain_;
  if (position_ > last) {
    position_ = last;
    finished_ = true;
  }
  const float v = amplitude_ * read_(data, n, pointAt(position_));
  lastPlayed_ = position_;
  position_ += double(blockSize) * speed_;
  return v;
}

// --- port ---------------------------------------------------------------------------------

namespace {
constexpr std::string_view kPortIns[] = {"value", "half-time (seconds)"};
constexpr Variant kPort{{0, 0, 2, 1}, {{{}, {}, kPortIns, kValueOut}}};
}  // namespace

Port::Port() : RatedObject(kPort) {
  useHelp("port: glides to each new value, covering half the remaining distance every half-time.");
  retime();
}

void Port::setbuffersize(int n) {
  blockSize = n;
  retime();
}

// Each value on the first input, even a repeated one, moves the glide one step; no steps happen
// between arrivals. The first value ever is taken over at once, as there is nothing to glide from.
bool Port::kin(float value, int port) {
  if (port == 1) {
    // Only the size of a half-time means anything; a negative one would diverge.
    halfTime_ = std::fabs(double(value));
    return false;
  }
  if (port != 0) return false;
  if (first_) {
    first_ = false;
    output_ = value;
    start_ = target_ = value;
  }
  received_ = value;
  if (double(received_) != target_) {
    // A new target starts a fresh glide from the current output, so changing it midway causes no
    // jump.
    start_ = output_;
    target_ = received_;
    elapsed_ = 0;
  }
  if (double(output_) != target_) {
    elapsed_ += timeStep_;
    // From 0 to 10 with a half-time of 1 s, the output is 5 after 1 s and 7.5 after 2 s. A
    // half-time of 0 gives an exponent of minus infinity, whose power is 0, so the target is
    // reached at once; adding timeStep_ first keeps this from being 0 / 0.
    output_ = float(start_ + (1 - std::exp2(-elapsed_ / halfTime_)) * (target_ - start_));
  }
  return true;
}

// --- samphold -----------------------------------------------------------------------------

namespace {
constexpr std::string_view kSampHoldAudioIns[] = {"gate (0: hold)"};
constexpr std::string_view kSampHoldControlIns[] = {"gate (0: hold)", "signal"};
constexpr Variant kSampHoldVariants[] = {
    {{1, 1, 1, 0}, {{kSignalOut, kSignalOut, kSampHoldAudioIns, {}}}, 0},
    {{0, 0, 2, 1}, {{{}, {}, kSampHoldControlIns, kValueOut}}, 1},
};
}  // namespace

SampHold::SampHold() : KitObject(kSampHoldVariants, 0, StepRule::upElseDown) {
  useHelp(
      "samphold: passes the signal while the gate is open and holds its last value while it is 0.");
}

// With the gate closed a new value is not stored, yet the result is still true, as it is when the
// gate is open.
bool SampHold::kin(float value, int port) {
  if (port == 0) gate_ = value;
  if (port != 1) return false;
  if (gate_ != 0) held_ = value;
  return true;
}

void SampHold::process(float** in, float** out) {
  const int samples = blockSize;
  if (gate_ != 0) {
    // Input and output may be the same buffer, in which case the samples are already in place.
    if (out[0] != in[0]) std::copy(in[0], in[0] + samples, out[0]);
    // The block's last sample is kept, so a gate closed before the next block holds exactly where
    // the signal stopped.
    held_ = out[0][samples - 1];
    return;
  }
  std::fill(out[0], out[0] + samples, held_);
}

// --- registration -----------------------------------------------------------------------------

namespace {
// The two flags pick the curve and the step length, giving one creator for each of the four names;
// the chosen name also appears in the object's error messages.
template <bool kExponential, bool kPerBlock>
std::unique_ptr<PatchObject> makeBreakpoints(const ObjectContext& context) {
  const char* name =
      kPerBlock ? (kExponential ? "kexpon" : "kline") : (kExponential ? "aexpon" : "aline");
  if constexpr (kPerBlock)
    return std::make_unique<KBreakpoints>(name, kExponential);
  else
    return std::make_unique<ABreakpoints>(name, kExponential);
}

constexpr ObjectRow kRows[] = {
    {"kline", makeBreakpoints<false, true>},
    {"aline", makeBreakpoints<false, false>},
    {"kexpon", makeBreakpoints<true, true>},
    {"aexpon", makeBreakpoints<true, false>},
    {"tline", make<TLine>},
    {"port", make<Port>},
    {"samphold", make<SampHold>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kEnvelopeObjects{kRows, __FILE__};

}  // namespace vek
