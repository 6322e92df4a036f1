/*
 * Converts single control values between pitch notations and holds the reference tuning that the
 * frequency conversions are relative to. Each conversion is a plain function of the input and the
 * tuning; a table joins it with its name, range rule and texts, and one class runs whichever row
 * it was built with. An input passes the range check, is converted with the tuning of that moment,
 * and is stored until the output is read. The function signature is the same for the whole table,
 * so conversions that need no tuning take it and ignore it.
 */
#include "objects/pitch.h"

#include <atomic>
#include <cmath>

#include "engine/failure.h"
#include "engine/object_registry.h"

namespace vek {

namespace {

std::atomic<float> tuning{440.0f};

// Single-precision constants of the notations: 1/12, 100/12 and the step of one pitch-class
// digit pair.
constexpr float kTwelfth = 0.083333336f;
constexpr float kPchToOct = 8.333333f;
constexpr float kOctToPch = 0.12f;
constexpr float kDigit = 0.01f;
constexpr float kHighestClass = 0.11f;
// The octave-fraction value of the tuning itself: nine semitones above octave 8, 8 + 9/12.
constexpr float kReferenceOct = 8.75f;
// Close to, but not exactly, the twelfth root of two; its powers set every cpsmidi result.
constexpr double kSemitoneRatio = 1.0594631;

// The pitch-class digits after the octave `o`, read by truncation of the stored float; digits
// above .11 name no pitch class and read as 0.
float pitchClass(float x, float o) {
  // For 8.09 the fraction times 100 is just above 9, so the result is 0.09; a fraction of .15 is
  // above the highest class and gives 0, which leaves the plain octave.
  const float p = std::floor((x - o) * 100.0f) * kDigit;
  return p > kHighestClass ? 0.0f : p;
}

// The semitone within the octave is rounded down, so the result names the pitch at or below the
// input: 8.75 gives 0.75 * 12 = 9, hence 8.09, and 8.80 gives 9.6, hence 8.09 too. The work stays
// in double until the floor, so that a logarithm is not rounded to float before it is cut.
float octToPch(double oct) {
  const double o = std::floor(oct);
  return float(o) + float(std::floor((oct - o) * 12)) * kTwelfth * kOctToPch;
}

// At the tuning the logarithm is 0 and the result 8.75; twice the tuning gives 9.75.
double octaveOf(float cps, float t) {
  return std::log2(double(cps) / double(t)) + kReferenceOct;
}

// Midi 69 has exponent 0 and returns the tuning exactly. Twelve steps up, the ratio's power is a
// hair above 2, so exact octaves must not be expected here as they can be from cpsoct.
float cpsmidi(float x, float t) {
  return float(t * std::pow(kSemitoneRatio, double(x) - 69));
}
float cpsoct(float x, float t) {
  return float(t * std::exp2(double(x) - kReferenceOct));
}
// 8.09 becomes 8 + 0.09 * 100/12 = 8.75, which is the tuning.
float cpspch(float x, float t) {
  const float o = std::floor(x);
  return float(t * std::exp2(double(o + pitchClass(x, o) * kPchToOct - kReferenceOct)));
}
// Rounds down, not to the nearest note: with the tuning at 440, 439 Hz comes to about 68.96 and
// yields 68.
float midicps(float x, float t) {
  return float(std::floor(69 + 12 * std::log2(double(x) / double(t))));
}
// Adding 0.5 before the floor rounds to the nearest note: 8.75 gives 69, and 8.7 gives 68.4, hence
// 68.
float midioct(float x, float) {
  return std::floor(60.0f + (x - 8.0f) * 12.0f + 0.5f);
}
// Rounds the digits to the nearest whole number and does not go through pitchClass, so digits
// above 11 count on into the next octave: 8.09 gives 9 + 60 = 69 and 8.15 gives 15 + 60 = 75.
float midipch(float x, float) {
  const float o = std::floor(x);
  return std::floor(0.5f + (x - o) * 100.0f) + (o - 3.0f) * 12.0f;
}
float octcps(float x, float t) {
  return float(octaveOf(x, t));
}
float octmidi(float x, float) {
  return (x - 60.0f) * kTwelfth + 8.0f;
}
// For the non-negative inputs that kin lets through, truncation equals the floor used elsewhere.
float octpch(float x, float) {
  const float o = std::trunc(x);
  return o + pitchClass(x, o) * kPchToOct;
}
float pchcps(float x, float t) {
  return octToPch(octaveOf(x, t));
}
// The octave is counted from midi 60, which is 8.00; the floor keeps lower notes right, as 59
// gives octave 7 and class 11, hence 7.11. A fractional note keeps its fraction: 69.5 gives 8.095.
float pchmidi(float x, float) {
  const float o = std::floor((x - 60.0f) * kTwelfth);
  return (o + 8.0f) + (x - (o + 5.0f) * 12.0f) * kTwelfth * kOctToPch;
}
float pchoct(float x, float) {
  const float o = std::floor(x);
  return o + std::floor((x - o) * 12.0f) * kTwelfth * kOctToPch;
}

struct NamedRule {
  std::string_view name;
  PitchRule rule;
};

// 0 Hz has no pitch: the three conversions from cycles per second, which take its logarithm,
// refuse it with their text instead of sending minus infinity.
constexpr NamedRule kRules[] = {
    {"cpsmidi",
     {cpsmidi, false, "cpsmidi:: the given MIDI pitch representation must be a positive number.",
      "cpsmidi: converts a MIDI note number to cycles per second."}},
    {"cpsoct",
     {cpsoct, false, "cpsoct:: the given octave-fraction representation must be a positive number.",
      "cpsoct: converts octave-fraction notation to cycles per second."}},
    {"cpspch",
     {cpspch, false, "cpspch:: the given pitch-class representation must be a positive number.",
      "cpspch: converts pitch-class notation to cycles per second."}},
    {"midicps",
     {midicps, true, "midicps:: the given pitch-class representation must be a positive number.",
      "midicps: converts cycles per second to a MIDI note number (rounded down)."}},
    {"midioct",
     {midioct, false,
      "midioct:: the given octave-fraction representation must be a positive number.",
      "midioct: converts octave-fraction notation to a MIDI note number."}},
    {"midipch",
     {midipch, false, "midipch:: the given pitch-class representation must be a positive number.",
      "midipch: converts pitch-class notation to a MIDI note number."}},
    {"octcps",
     {octcps, true,
      "octcps:: the given cycles-per-second representation must be a positive number.",
      "octcps: converts cycles per second to octave-fraction notation."}},
    {"octmidi",
     {octmidi, false, "octmidi:: the given MIDI pitch representation must be a positive number.",
      "octmidi: converts a MIDI note number to octave-fraction notation."}},
    {"octpch",
     {octpch, false, "octpch:: the given pitch-class representation must be a positive number.",
      "octpch: converts pitch-class notation to octave-fraction notation."}},
    {"pchcps",
     {pchcps, true,
      "pchcps:: the given cycles-per-second representation must be a positive number.",
      "pchcps: converts cycles per second to pitch-class notation."}},
    {"pchmidi",
     {pchmidi, false, "pchmidi:: the given MIDI pitch representation must be a positive number.",
      "pchmidi: converts a MIDI note number to pitch-class notation."}},
    {"pchoct",
     {pchoct, false, "pchoct:: the given octave-fraction representation must be a positive number.",
      "pchoct: converts octave-fraction notation to pitch-class notation."}},
};

constexpr std::string_view kPitchIn[] = {"pitch to convert"};
constexpr std::string_view kPitchOut[] = {"converted pitch"};
constexpr Variant kConversion{{0, 0, 1, 1}, {{{}, {}, kPitchIn, kPitchOut}}};

constexpr std::string_view kTuneIn[] = {"reference frequency (Hz) of midi 69"};
constexpr std::string_view kTriggerIn[] = {"trigger"};
constexpr std::string_view kTuneOut[] = {"global tuning (Hz)"};
constexpr Variant kSetTune{{0, 0, 1, 1}, {{{}, {}, kTuneIn, kTuneOut}}};
constexpr Variant kGetTune{{0, 0, 1, 1}, {{{}, {}, kTriggerIn, kTuneOut}}};

}  // namespace

float globalTuning() {
  // Relaxed order is enough, because the tuning is a single value and no other data is published
  // through it.
  return tuning.load(std::memory_order_relaxed);
}

void setGlobalTuning(float hz) {
  tuning.store(hz, std::memory_order_relaxed);
}

// The result points into the static table, so it stays valid for the whole run.
const PitchRule* pitchRule(std::string_view name) {
  for (const NamedRule& r : kRules)
    if (r.name == name) return &r.rule;
  return nullptr;
}

// The rule is kept by reference, so it must outlive the object; the registered factories pass rows
// of the static table.
PitchConversion::PitchConversion(const PitchRule& rule) : KitObject(kConversion), rule_(rule) {
  useHelp(rule.help);
}

bool PitchConversion::kin(float value, int port) {
  if (port != 0) return false;
  // The comparisons are negated so that a NaN, for which both are false, is refused as well. A
  // refused input leaves the previous result in place.
  if (rule_.positiveOnly ? !(value > 0) : !(value >= 0)) return refuse(rule_.refusal);
  // The tuning is read once per input: a later settune does not change a result already stored.
  result_ = rule_.convert(value, globalTuning());
  return true;
}

SetTune::SetTune() : KitObject(kSetTune) {
  useHelp("settune: sets the global tuning, the frequency of midi 69, oct 8.75 and pch 8.09.");
}

bool SetTune::kin(float value, int port) {
  if (port != 0) return false;
  if (!(value > 0)) return refuse("settune:: global pitch must be positive.");
  setGlobalTuning(value);
  return true;
}

GetTune::GetTune() : KitObject(kGetTune) {
  useHelp("gettune: sends the global tuning, the frequency of midi 69, oct 8.75 and pch 8.09.");
}

// --- registration -----------------------------------------------------------------------------

namespace {

// The table index is a template argument, so each conversion gets its own factory that needs
// nothing but the context.
template <std::size_t I>
std::unique_ptr<PatchObject> makeConversion(const ObjectContext&) {
  return std::make_unique<PitchConversion>(kRules[I].rule);
}

// The two indices in a row must agree, or a name would create another conversion. A rule added to
// the table also needs a row here before a patch can use it.
constexpr ObjectRow kRows[] = {
    {kRules[0].name, makeConversion<0>},
    {kRules[1].name, makeConversion<1>},
    {kRules[2].name, makeConversion<2>},
    {kRules[3].name, makeConversion<3>},
    {kRules[4].name, makeConversion<4>},
    {kRules[5].name, makeConversion<5>},
    {kRules[6].name, makeConversion<6>},
    {kRules[7].name, makeConversion<7>},
    {kRules[8].name, makeConversion<8>},
    {kRules[9].name, makeConversion<9>},
    {kRules[10].name, makeConversion<10>},
    {kRules[11].name, makeConversion<11>},
    {"settune", make<SetTune>},
    {"gettune", make<GetTune>},
};

}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kPitchObjects{kRows, __FILE__};

}  // namespace vek
