#include "objects/oscillators.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "objects/oscil_kernels.h"

namespace vek {

namespace {

struct TableTexts {
  const char* notATable;
  const char* twoOrMore;
};

constexpr TableTexts kOscilTable{
    "oscil:: 1st input: this signal is not a table. Please remove this input-wire.",
    "oscil:: 1st input: WARNING: you have connected 2 or more tables to here. The last table is "
    "used; after a disconnect, none is used."};
constexpr TableTexts kKOscilTable{
    "koscil:: 1st input: this signal is not a table. Please remove this input-wire.",
    "koscil:: 1st input: WARNING: you have connected 2 or more tables to here. The last table is "
    "used; after a disconnect, none is used."};
constexpr TableTexts kLOscilTable{
    "loscil:: 1st input: this signal is not a table. Please remove this input-wire.",
    "loscil:: 1st input: WARNING: you have connected 2 or more tables to here. The last table is "
    "used; after a disconnect, none is used."};
constexpr TableTexts kDOscilTable{
    "doscil:: 1st input: this signal is not a table. Please remove this input-wire.",
    "doscil:: 1st input: WARNING: you have connected 2 or more tables to here. The last table is "
    "used; after a disconnect, none is used."};
constexpr TableTexts kPluckTable{
    "pluck:: 2nd input: this signal is not a table. Please remove this input-wire.",
    "pluck:: 2nd input: WARNING: you have connected 2 or more tables to here. The last table is "
    "used; after a disconnect, none is used."};

void accept(TableInput& input, float value, const TableTexts& texts) {
  input.accept(value, texts.notATable, texts.twoOrMore);
}

void silence(float* out, int from, int to) {
  if (from < to) std::fill(out + from, out + to, 0.0f);
}

// Port descriptions: audio inputs, audio outputs, control inputs, control outputs.
struct PortNames {
  std::span<const char* const> kinds[4];
};

void describeFrom(TextOut& out, const PortNames& names, int kind, int index) {
  if (kind < 0 || kind > 3) return;
  const auto& list = names.kinds[kind];
  if (index >= 0 && std::size_t(index) < list.size()) out.append(list[std::size_t(index)]);
}

constexpr const char* kFrequencyIn[] = {"frequency (Hz)"};
constexpr const char* kSignalOut[] = {"signal"};
constexpr const char* kPhaseOut[] = {"phase, 0 to 1"};

bool refusedLoops(float value) {
  return value < 0 && value != -1;
}

}  // namespace

// --- RatedObject ------------------------------------------------------------------------------

void RatedObject::setsamplerate(int rate) {
  if (rate <= 0) return;  // the engine refuses such rates; never divide by them
  sampleRate_ = rate;
  invRate_ = 1.0f / float(rate);
  rateChanged();
}

// --- oscil ------------------------------------------------------------------------------------

namespace {
struct Ports {
  int audioIns, audioOuts, controlIns, controlOuts;
};
constexpr Ports kOscilControl{0, 0, 3, 1};
constexpr Ports kOscilAudio{1, 1, 2, 0};
constexpr const char* kOscilControlIns[] = {"table", "loops (-1: endless)", "frequency (Hz)"};
constexpr const char* kOscilValueOut[] = {"value"};
}  // namespace

Oscil::Oscil() {
  setPorts(kOscilAudio.audioIns, kOscilAudio.audioOuts, kOscilAudio.controlIns,
           kOscilAudio.controlOuts);
}

bool Oscil::command(std::string_view text, TextOut&) {
  const bool audio = text == "_UP";
  if (audio != audio_) {
    audio_ = audio;
    const Ports& p = audio ? kOscilAudio : kOscilControl;
    setPorts(p.audioIns, p.audioOuts, p.controlIns, p.controlOuts);
  }
  return false;
}

bool Oscil::kin(float value, int port) {
  switch (port) {
    case 0:
      accept(table_, value, kOscilTable);
      return false;
    case 1:
      if (refusedLoops(value))
        fail("oscil:: 3rd input: 'loops' can only have the negative value '-1'.");
      if (finished()) position_ = 0;
      loopCount_ = 0;
      loops_ = value;
      return false;
    case 2:
      if (audio_) return false;
      value_ = step(value);
      return true;
  }
  return false;
}

bool Oscil::kout(float* value, int port) {
  if (audio_ || port != 0) return false;
  *value = value_;
  return true;
}

float Oscil::step(float frequency) {
  Table* table = table_.get();
  if (!table || finished()) return 0;
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return 0;
  const int32_t n = guard.size();
  const float length = float(n);
  float p = position_ + frequency * (length * invRate_);
  if (!(p >= 0 && p <= length)) loopCount_ += wrapCounting(p, length);
  position_ = p;
  return read_(data, n, p);
}

void Oscil::process(float** in, float** out) {
  if (!audio_) return;
  Table* table = table_.get();
  if (!table || finished()) return silence(out[0], 0, blockSize);
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return silence(out[0], 0, blockSize);
  const int32_t n = guard.size();
  const OscilBlock block{data, n, float(n) * invRate_, in[0], out[0], blockSize};
  OscilPhase phase{position_, loopCount_, loops_};
  read_.with([&](const auto& read) {
    if constexpr (std::is_same_v<std::decay_t<decltype(read)>, LinearRead>)
      oscilLinearBlock(block, phase);
    else
      oscilBlock(read, block, phase);
  });
  position_ = phase.position;
  loopCount_ = phase.loopCount;
}

void Oscil::describePort(TextOut& out, int kind, int index) {
  static constexpr PortNames kAudio{{kFrequencyIn, kSignalOut, {kOscilControlIns, 2}, {}}};
  static constexpr PortNames kControl{{{}, {}, kOscilControlIns, kOscilValueOut}};
  describeFrom(out, audio_ ? kAudio : kControl, kind, index);
}

// --- koscil -----------------------------------------------------------------------------------

bool KOscil::kin(float value, int port) {
  switch (port) {
    case 0:
      accept(table_, value, kKOscilTable);
      return false;
    case 1:
      frequency_ = std::fabs(value);
      return false;
    case 2:
      if (refusedLoops(value))
        fail("koscil:: 3rd input: 'loops' can only have the negative value '-1'.");
      loops_ = value;
      loopCount_ = 0;
      position_ = 0;
      return false;
    case 3: {
      Table* table = table_.get();
      if (!table) return false;
      TableGuard guard(*table);
      if (!guard.data()) return false;
      value_ = step(guard.data(), guard.size());
      return true;
    }
  }
  return false;
}

float KOscil::step(const float* data, int32_t n) {
  if (double(loopCount_) == double(loops_) || frequency_ == 0) return 0;
  const float length = float(n);
  const float value = read_(data, n, position_);
  float p = position_ + float(blockSize) * length * frequency_ / float(sampleRate_);
  if (!(p < length)) {
    // Whole lengths, counted at once; an infinite step counts as endless many, NaN as none.
    const double lengths = p == p ? std::floor(double(p) / length) : 0;
    p = wrapIntoTable(p, length);
    const double count = double(loopCount_);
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

void KOscil::describePort(TextOut& out, int kind, int index) {
  static constexpr const char* kIns[] = {"table", "frequency (Hz)", "loops (-1: endless)",
                                         "trigger"};
  static constexpr const char* kOuts[] = {"value"};
  static constexpr PortNames kNames{{{}, {}, kIns, kOuts}};
  describeFrom(out, kNames, kind, index);
}

// --- loscil -----------------------------------------------------------------------------------

void LOscil::takeTable(float value) {
  accept(table_, value, kLOscilTable);
  Table* table = table_.get();
  if (!table) return;
  TableGuard guard(*table);
  if (loopEnd_ == 0) loopEnd_ = guard->loopEnd;
  if (loopStart_ == 0) loopStart_ = guard->loopStart;
  if (reciprocalBase_ == 0 && guard->baseFrequency > 0)
    reciprocalBase_ = 1.0f / guard->baseFrequency;
  if (loopEnd_ < loopStart_) {
    loopStart_ = 0;
    fail(
        "loscil:: 1st input: warning: the table loopend point comes before the loopstart "
        "point. The loopstart point is set to zero.");
  }
}

bool LOscil::kin(float value, int port) {
  switch (port) {
    case 0:
      takeTable(value);
      break;
    case 1:
      if (value < 0) fail("loscil:: 3rd controlinput: the basefreq can't be negative");
      // 0 (and NaN) leave the base unknown: the player then holds still instead of running off
      // to an infinite position.
      reciprocalBase_ = value > 0 ? 1.0f / value : 0;
      break;
    case 2:
      if (!(value >= 0 && value < loopEnd_))
        fail(
            "loscil:: 3rd controlinput: the loopstart point must lie between 0 and the "
            "loopend point.");
      loopStart_ = value;
      break;
    case 3:
      if (!(value >= 0 && value > loopStart_))
        fail(
            "loscil:: 4th controlinput: the loopend point must be positive and after the "
            "loopstart point.");
      loopEnd_ = value;
      break;
    case 4:
      position_ = 0;
      looping_ = true;
      break;
    case 5:
      looping_ = false;
      break;
  }
  return false;
}

template <bool kLooping, class Read>
void LOscil::run(const Read& read, const float* frequency, float* out, const float* data, int32_t n,
                 float speed) {
  const int samples = blockSize;
  const float length = float(n);
  const float start = loopStart_, end = loopEnd_;
  float p = position_;
  for (int i = 0; i < samples; ++i) {
    if ((end != 0 && p >= end) || p >= length) p = kLooping ? start : length - 1;
    // Before the loop start (or NaN) a loop goes round to its end. A single play starts at 0
    // and is only kept from running below it: the loop start does not concern it (else a
    // table with a loop start would never get past its first sample).
    if constexpr (kLooping) {
      if (!(p >= start && p >= 0)) {
        p = end != 0 ? end : length + p;
        if (!(p >= 0)) p = wrapIntoTable(p, length);
      }
    } else if (!(p >= 0)) {
      p = 0;
    }
    out[i] = read(data, n, p);
    p += frequency[i] * speed;
  }
  position_ = p;
}

void LOscil::process(float** in, float** out) {
  Table* table = table_.get();
  if (!table) return silence(out[0], 0, blockSize);
  TableGuard guard(*table);
  const float* data = guard.data();
  if (!data) return silence(out[0], 0, blockSize);
  const float speed = float(guard->sampleRate) * reciprocalBase_ / float(sampleRate_);
  read_.with([&](const auto& read) {
    if (looping_)
      run<true>(read, in[0], out[0], data, guard.size(), speed);
    else
      run<false>(read, in[0], out[0], data, guard.size(), speed);
  });
}

void LOscil::describePort(TextOut& out, int kind, int index) {
  static constexpr const char* kIns[] = {
      "table", "base frequency (Hz)", "loop start", "loop end", "loop on", "loop off"};
  static constexpr PortNames kNames{{kFrequencyIn, kSignalOut, kIns, {}}};
  describeFrom(out, kNames, kind, index);
}

// --- doscil -----------------------------------------------------------------------------------

bool DOscil::kin(float value, int port) {
  if (port == 0) {
    accept(table_, value, kDOscilTable);
    if (Table* table = table_.get()) position_ = float(TableGuard(*table).size());
  } else if (port == 1) {
    position_ = 0;
  }
  return false;
}

template <class Read>
int DOscil::run(const Read& read, float* out, const float* data, int32_t n, float speed) {
  const int samples = blockSize;
  const float length = float(n);
  float p = position_;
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
  const float speed = float(guard->sampleRate) / float(sampleRate_);
  // A negative table rate would play backwards for ever: a one-shot needs a forward speed.
  if (!data || !(position_ < float(guard.size())) || !(speed > 0))
    return silence(out[0], 0, blockSize);
  const int played =
      read_.with([&](const auto& read) { return run(read, out[0], data, guard.size(), speed); });
  silence(out[0], played, blockSize);
}

void DOscil::describePort(TextOut& out, int kind, int index) {
  static constexpr const char* kIns[] = {"table", "trigger"};
  static constexpr PortNames kNames{{{}, kSignalOut, kIns, {}}};
  describeFrom(out, kNames, kind, index);
}

// --- sinus ------------------------------------------------------------------------------------

Sinus::Sinus() {
  setPorts(0, 1, 1, 0);
  const double w = double(kTwoPi) * frequency_ / sampleRate_;
  twoCos_ = 2 * std::cos(w);
  y1_ = 0.9991 * std::sin(-w);
  y2_ = 0.9991 * std::sin(-2 * w);
}

bool Sinus::kin(float value, int port) {
  // Non-numbers would poison the recursion for good: they are ignored.
  if (port != 0 || !std::isfinite(value)) return false;
  const double f = std::fabs(double(value));
  if (f == frequency_) return false;
  frequency_ = f;
  retune();
  return false;
}

// Continues the wave from the last output with unit amplitude at the new step.
void Sinus::retune() {
  const double w = double(kTwoPi) * frequency_ / sampleRate_;
  twoCos_ = 2 * std::cos(w);
  y1_ = std::clamp(y1_, -0.9999, 0.9999);
  const double a = std::asin(y1_);
  y2_ = y2_ <= y1_ ? std::sin(a - w) : std::sin(a + w);
}

void Sinus::process(float**, float** out) {
  float* y = out[0];
  const double c = twoCos_;
  double y1 = y1_, y2 = y2_;
  const int samples = blockSize;
  for (int i = 0; i < samples; ++i) {
    const double v = c * y1 - y2;
    y2 = y1;
    y1 = v;
    y[i] = float(v);
  }
  y1_ = y1;
  y2_ = y2;
}

void Sinus::describePort(TextOut& out, int kind, int index) {
  static constexpr PortNames kNames{{{}, kSignalOut, kFrequencyIn, {}}};
  describeFrom(out, kNames, kind, index);
}

// --- buzz -------------------------------------------------------------------------------------

namespace {

// Round to nearest for |x| < 2^51, without a library call.
double nearest(double x) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
  return (x + kShift) - kShift;
}

// cos and sin of 2 pi x for |x| < 2^50, to double precision: x is reduced to [-1/2, 1/2]
// exactly, split into a multiple of 1/256 (from a table) and a remainder of at most 1/512 of a
// cycle (short polynomials), and the two are joined by the angle-sum rule.
class CycleCosSin {
 public:
  static constexpr int kSteps = 256;

  static const CycleCosSin& instance() {
    static const CycleCosSin table;
    return table;
  }

  void operator()(double x, double& c, double& s) const {
    const double r = x - nearest(x);
    const double z = r * kSteps;
    const double whole = nearest(z);
    const double b = (z - whole) * (2 * M_PI / kSteps);
    const double b2 = b * b;
    const double cb = 1 + b2 * (-1.0 / 2 + b2 * (1.0 / 24 + b2 * (-1.0 / 720)));
    const double sb = b * (1 + b2 * (-1.0 / 6 + b2 * (1.0 / 120 + b2 * (-1.0 / 5040))));
    const int i = int(whole) & (kSteps - 1);
    c = cos_[i] * cb - sin_[i] * sb;
    s = sin_[i] * cb + cos_[i] * sb;
  }

 private:
  CycleCosSin() {
    for (int i = 0; i < kSteps; ++i) {
      cos_[i] = std::cos(2 * M_PI * i / kSteps);
      sin_[i] = std::sin(2 * M_PI * i / kSteps);
    }
    // Exact at the quarter turns, so that values near the zeros keep their relative precision.
    for (int q = 0; q < 4; ++q) {
      cos_[q * kSteps / 4] = q == 0 ? 1 : q == 2 ? -1 : 0;
      sin_[q * kSteps / 4] = q == 1 ? 1 : q == 3 ? -1 : 0;
    }
  }
  double cos_[kSteps];
  double sin_[kSteps];
};

}  // namespace

Buzz::Buzz() {
  setPorts(1, 1, 3, 0);
  CycleCosSin::instance();  // built here rather than on the audio thread
  reshape();
}

bool Buzz::kin(float value, int port) {
  switch (port) {
    case 0:
      harmonics_ = value;
      break;
    case 1:
      if (value < 0) fail("buzz:: 2nd controlinput: lowharm can't be negative.");
      lowest_ = value;
      break;
    case 2:
      if (value != value) return false;  // a NaN rolloff is ignored
      rolloff_ = value;
      break;
    default:
      return false;
  }
  reshape();
  return false;
}

// The sum S = sum_{m<n} r^m cos((k + m) t) has the closed form
//   [cos kt - r cos (k-1)t - r^n cos (k+n)t + r^(n+1) cos (k+n-1)t] / (1 - 2r cos t + r^2),
// used with 0 <= r <= 1: a negative rolloff is the positive one half a cycle on, times (-1)^k,
// and a rolloff above 1 is the reciprocal one read from the top harmonic down, which keeps
// every power of r below 1. The scale (1 - |r|) / (1 - |r|^n) is 1/n at |r| = 1. Harmonic
// numbers and the count are whole numbers (truncated), as the phase wraps at whole cycles.
void Buzz::reshape() {
  Shape s;
  const int64_t n = std::max<int64_t>(0, saturatingInt(harmonics_));
  double k = double(std::max<int64_t>(0, saturatingInt(lowest_)));
  s.silent = n == 0;
  double rho = std::fabs(rolloff_);
  if (rolloff_ < 0) {
    s.phaseShift = 0.5;
    s.sign = std::fmod(k, 2.0) == 0 ? 1 : -1;
  }
  if (rho > 1) {
    rho = 1 / rho;
    k = -(k + double(n) - 1);
  }
  s.rho = rho;
  s.k = k;
  s.kn = k + double(n);
  s.rhoN = std::pow(rho, double(n));
  s.rhoN1 = s.rhoN * rho;
  s.scale = rho == 1 ? 1.0 / double(std::max<int64_t>(n, 1)) : (1 - rho) / (1 - s.rhoN);
  // Near t = 0 at r = 1 the closed form loses precision as 1 / denominator while the true sum
  // stays within (highest harmonic)^2 t^2 of its peak: below this threshold the peak is used.
  const double top = std::max(std::fabs(k), std::fabs(k + double(n) - 1)) + 1;
  s.singular = 3.5e-8 / (top * std::sqrt(top));
  shape_ = s;
}

void Buzz::run(const float* frequency, float* out, int from, int to) {
  const CycleCosSin& cis = CycleCosSin::instance();
  const Shape s = shape_;
  const double rho2 = 1 + s.rho * s.rho;
  const double twoRho = 2 * s.rho;
  const double gain = s.sign * s.scale;
  const double inv = invRate_;
  double phase = phase_;
  for (int i = from; i < to; ++i) {
    // The phase as [-1/2, 1/2]: products with large harmonic numbers stay exact near t = 0.
    double u = phase + s.phaseShift;
    u -= nearest(u);
    double c1, s1, ck, sk, cn, sn;
    cis(u, c1, s1);
    cis(s.k * u, ck, sk);
    cis(s.kn * u, cn, sn);
    const double below = ck * c1 + sk * s1;  // cos (k-1)t
    const double top = cn * c1 + sn * s1;    // cos (k+n-1)t
    const double denominator = rho2 - twoRho * c1;
    const double numerator = ck - s.rho * below - s.rhoN * cn + s.rhoN1 * top;
    const double value = gain * numerator / denominator;
    out[i] = float(denominator < s.singular ? s.sign : value);
    phase += frequency[i] * inv;
    if (!(phase >= 0 && phase <= 1)) {
      phase -= std::floor(phase);  // whole cycles at once, also for negative frequencies
      if (!(phase >= 0 && phase <= 1)) phase = 0;
    }
  }
  phase_ = phase;
}

void Buzz::process(float** in, float** out) {
  const float* frequency = in[0];
  float* y = out[0];
  int from = 0;
  if (firstBlock_) {
    firstBlock_ = false;
    phase_ += double(frequency[0]) * invRate_;
    phase_ -= std::floor(phase_);
    if (!(phase_ >= 0 && phase_ <= 1)) phase_ = 0;
    y[0] = 0;
    from = 1;
  }
  if (from >= blockSize) return;
  if (harmonics_ <= 0) {
    // Up to the Nyquist frequency; this value stays until the harmonics input changes.
    const double h = std::floor(sampleRate_ * 0.5 / frequency[from]) - (lowest_ - 1);
    harmonics_ = h == h ? h : 0;  // a NaN frequency tries again next block
    reshape();
  }
  if (shape_.silent) return silence(y, from, blockSize);
  run(frequency, y, from, blockSize);
}

void Buzz::describePort(TextOut& out, int kind, int index) {
  static constexpr const char* kIns[] = {"harmonics (0: up to Nyquist)", "lowest harmonic",
                                         "rolloff"};
  static constexpr PortNames kNames{{kFrequencyIn, kSignalOut, kIns, {}}};
  describeFrom(out, kNames, kind, index);
}

// --- pluck ------------------------------------------------------------------------------------

bool Pluck::kin(float value, int port) {
  switch (port) {
    case 0:
      setLength(value);
      break;
    case 1:
      accept(table_, value, kPluckTable);
      if (table_) {
        renew();
        load(false);
      }
      break;
    case 2:
      attenuation_ = value * 0.2f;
      break;
    case 3:
      if (!(value > 0)) fail("pluck:: 4th input:: a negative or zero smrate is not allowed.");
      smoothEvery_ = saturatingInt64(std::ceil(double(value)));
      break;
  }
  return false;
}

void Pluck::setLength(float value) {
  if (!(value >= 1)) fail("pluck:: 1st input: the bufflength can't be lower than one.");
  if (!(value + 0.5f < float(kMaxLength) + 1))
    fail("pluck:: 1st input: the bufflength can't be higher than 1048576.");
  const int32_t length = int32_t(value + 0.5f);
  if (length != length_) {
    length_ = length;
    renew();
    phase_ = 0;
    if (table_) load(false);
  } else if (table_) {
    load(true);
  }
}

// Both buffers anew at the current length, all zeros. Command or control thread.
void Pluck::renew() {
  buffer_.assign(std::size_t(length_), 0.0f);
  spare_.assign(std::size_t(length_), 0.0f);
}

// The table's values into the buffer (added to it for a new pluck on a sounding string),
// repeated when the buffer is the longer one.
void Pluck::load(bool add) {
  TableGuard guard(*table_.get());
  const float* data = guard.data();
  const int32_t n = guard.size();
  if (!data) return;
  for (int32_t i = 0; i < length_; ++i) {
    const float v = data[length_ > n ? i % n : i];
    buffer_[std::size_t(i)] = add ? buffer_[std::size_t(i)] + v : v;
  }
}

// new[i] = attenuation * (b[i-2] + b[i-1] + b[i] + b[i+1]), indexes modulo the length.
void Pluck::smooth() {
  const float* b = buffer_.data();
  float* next = spare_.data();
  const int32_t n = length_;
  const float a = attenuation_;
  auto at = [&](int32_t i) { return b[nonNegativeMod(i, n)]; };
  const int32_t edge = std::min<int32_t>(2, n);
  for (int32_t i = 0; i < edge; ++i)
    next[i] = a * (at(i - 2) + at(i - 1) + at(i) + at(i + 1));
  for (int32_t i = 2; i < n - 1; ++i)
    next[i] = a * (b[i - 2] + b[i - 1] + b[i] + b[i + 1]);
  for (int32_t i = std::max<int32_t>(edge, n - 1); i < n; ++i)
    next[i] = a * (at(i - 2) + at(i - 1) + at(i) + at(i + 1));
  buffer_.swap(spare_);
}

template <class Read>
void Pluck::run(const Read& read, const float* frequency, float* out) {
  const int32_t n = length_;
  const double inv = invRate_;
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
    if (!(phase >= 0 && phase < 1)) {
      phase -= std::floor(phase);
      if (!(phase >= 0 && phase < 1)) phase = 0;
    }
    const double q = n * phase;
    int32_t index = int32_t(q + 0.5);  // the nearest sample; the fraction lies in [-1/2, 1/2]
    const float frac = float(q - index);
    if (index >= n) index -= n;
    out[i] = read(buffer_.data(), n, ReadPoint{index, frac});
  }
  phase_ = phase;
  smoothCount_ = count;
}

void Pluck::process(float** in, float** out) {
  if (!table_ || length_ == 0) return silence(out[0], 0, blockSize);
  read_.with([&](const auto& read) { run(read, in[0], out[0]); });
}

void Pluck::describePort(TextOut& out, int kind, int index) {
  static constexpr const char* kIns[] = {"buffer length (samples)", "table", "attenuation",
                                         "smoothing rate (samples)"};
  static constexpr PortNames kNames{{kFrequencyIn, kSignalOut, kIns, {}}};
  describeFrom(out, kNames, kind, index);
}

// --- kphasor, aphasor -------------------------------------------------------------------------

void Phasor::setbuffersize(int n) {
  blockSize = n;
  retune();
}

void Phasor::setFrequency(float value) {
  if (value < 0) fail(refusal_);
  frequency_ = value;
  retune();
}

// The increment is the fractional part of the step; until the first output the phase waits
// one increment below 0, so that the first output is 0.
void Phasor::retune() {
  const double step = (perBlock_ ? double(blockSize) : 1.0) * frequency_ / sampleRate_;
  const double frac = step - std::floor(step);
  increment_ = std::isfinite(frac) ? float(frac) : 0;  // NaN and infinite frequencies stand still
  if (!started_) phase_ = -increment_;
}

KPhasor::KPhasor()
    : Phasor(
          "kphasor: the MPEG4 SA implementation does not allow negative frequency's; "
          "multiply the output with -1 to do this.",
          true) {
  setPorts(0, 0, 2, 1);
  retune();
}

bool KPhasor::kin(float value, int port) {
  if (port == 0) setFrequency(value);
  if (port != 1) return false;
  advance();
  return true;
}

void KPhasor::describePort(TextOut& out, int kind, int index) {
  static constexpr const char* kIns[] = {"frequency (Hz)", "trigger"};
  static constexpr PortNames kNames{{{}, {}, kIns, kPhaseOut}};
  describeFrom(out, kNames, kind, index);
}

APhasor::APhasor()
    : Phasor(
          "aphasor: the MPEG4 SA implementation does not allow negative frequency's; "
          "multiply the output with -1 to do this.",
          false) {
  setPorts(0, 1, 1, 0);
  retune();
}

bool APhasor::kin(float value, int port) {
  if (port == 0) setFrequency(value);
  return false;
}

void APhasor::process(float**, float** out) {
  float* y = out[0];
  const float increment = increment_;
  float phase = phase_;
  const int samples = blockSize;
  for (int i = 0; i < samples; ++i) {
    phase += increment;
    if (phase >= 1) phase -= 1;
    y[i] = phase;
  }
  phase_ = phase;
  started_ = true;
}

void APhasor::describePort(TextOut& out, int kind, int index) {
  static constexpr PortNames kNames{{{}, kPhaseOut, kFrequencyIn, {}}};
  describeFrom(out, kNames, kind, index);
}

// --- registration -----------------------------------------------------------------------------

namespace {
constexpr ObjectRow kRows[] = {
    {"oscil", make<Oscil>},   {"koscil", make<KOscil>},   {"loscil", make<LOscil>},
    {"doscil", make<DOscil>}, {"sinus", make<Sinus>},     {"buzz", make<Buzz>},
    {"pluck", make<Pluck>},   {"kphasor", make<KPhasor>}, {"aphasor", make<APhasor>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern const ObjectFamily kOscillatorObjects{kRows};

}  // namespace vek
