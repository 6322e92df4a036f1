/*
 * Runs four recirculating filters over one circular buffer with one templated sample loop. A time
 * arriving in kin is checked and turned into samples by setTime, granted by resize and made
 * effective by applyLength, while gains are stored directly. process first catches up with a
 * length still waiting for its buffer, then picks the loop for the kind once per block. wanted_ is
 * the length asked for and length_ the one in use, which may be shorter until a larger buffer is
 * taken. The loop relies on length_ being at least 1 and on position_ lying below it.
 */
#include "objects/comb_filters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/numeric.h"
#include "engine/object_registry.h"
#include "objects/delays.h"

namespace vek {

namespace {

constexpr std::string_view kSignalIn[] = {"signal"};
constexpr std::string_view kSignalOut[] = {"filtered signal"};
constexpr std::string_view kTimeGain[] = {"time (seconds)", "gain"};
constexpr std::string_view kTimeGains[] = {"time (seconds)", "gain1 (low-pass)", "gain"};
constexpr Variant kTwoInputs{{1, 1, 2, 0}, {{kSignalIn, kSignalOut, kTimeGain, {}}}};
constexpr Variant kThreeInputs{{1, 1, 3, 0}, {{kSignalIn, kSignalOut, kTimeGains, {}}}};

constexpr int64_t kInitialLength = 1323;  // 0.03 s at 44100 Hz

}  // namespace

DelayLineFilter::DelayLineFilter(Kind kind)
    : RatedObject(kind == Kind::comblpf ? kThreeInputs : kTwoInputs), kind_(kind) {
  switch (kind) {
    case Kind::allpass:
      useHelp(
          "allpass: an allpass filter over a delay line. Input 1: the delay time in seconds, "
          "input 2: the gain (-1 to 1).");
      break;
    case Kind::allpassrev:
      useHelp(
          "allpassrev: the allpass filter of reverberators (the feedback taken before the output). "
          "Input 1: the delay time in seconds, input 2: the gain (-1 to 1).");
      break;
    case Kind::comb:
      useHelp(
          "comb: a feedback comb filter. Input 1: the delay time in seconds, input 2: the gain "
          "(-1 to 1).");
      break;
    case Kind::comblpf:
      useHelp(
          "comblpf: a comb filter with a low-pass filter in its loop. Input 1: the delay time in "
          "seconds, input 2: the low-pass gain (0 to 1), input 3: the loop gain (0 to 1).");
      break;
  }
  if (kind == Kind::comblpf) {
    setTime(0.33f);
    lowpassGain_ = 0.2f;
    gain_ = 0.15f;
    loop_ = (1 - lowpassGain_) * gain_;
  } else {
    resize(kInitialLength);
  }
}

const char* DelayLineFilter::name() const {
  switch (kind_) {
    case Kind::allpass:
      return "allpass";
    case Kind::allpassrev:
      return "allpassrev";
    case Kind::comb:
      return "comb";
    case Kind::comblpf:
      return "comblpf";
  }
  return "";
}

bool DelayLineFilter::resize(int64_t n) {
  const int64_t spare = std::min(kMaxDelayLine, buffer_.size() + buffer_.size() / 2);
  if (n > kMaxDelayLine || buffer_.grow(n, spare) == GrowableBuffer<float>::Grant::refused)
    return refuse("error: not enough memory available for this size of delay (seconds!).");
  // Written only once the buffer was not refused, so a refused time leaves the old length running.
  wanted_ = n;
  applyLength();
  return true;
}

void DelayLineFilter::applyLength() {
  buffer_.take();
  const int64_t n = std::min(wanted_, buffer_.size());
  // Every sample past the length is kept 0, so that a longer length starts from silence there.
  if (n < length_) std::fill(buffer_.data() + n, buffer_.data() + length_, 0.0f);
  length_ = n;
  // The position must lie inside the new length: 1000 on a line cut to 300 samples becomes 100.
  if (n > 0) position_ %= n;
}

bool DelayLineFilter::setTime(float seconds) {
  if (kind_ == Kind::comblpf) {
    if (seconds == 0) return refuse("comblpf:: 1st input: the time argument cannot be zero.");
    seconds = std::fabs(seconds);
    if (!(seconds < 40))
      return refuse(
          "comblpf:: 1st input: value too big, the time argument is in seconds, not in samples.");
  } else if (!(seconds > 0)) {
    return refusef("%s:: 1st input: the time argument must be greater than zero.", name());
  }
  // Rounds to the nearest sample; a time under half a sample gives 0, which is refused because the
  // loop in run needs at least one sample.
  const int64_t n = saturatingInt64(double(sampleRate_) * double(seconds) + 0.5);
  if (n == 0)
    return refusef("%s:: 1st input: the time argument must be at least one sample big.", name());
  return resize(n);
}

bool DelayLineFilter::kin(float value, int port) {
  if (port == 0) {
    if (!setTime(value)) return false;
  } else if (kind_ != Kind::comblpf) {
    // NaN is no gain: the old one is kept.
    if (port == 1 && value == value) gain_ = std::clamp(value, -1.0f, 1.0f);
  } else if (port == 1) {
    if (!(value >= 0 && value < 1))
      return refuse("comblpf: 2nd input: 'gain1' must between zero and one.");
    // A steady signal gains 1 / (1 - gain1) in the low-pass, so the round trip must stay below 1
    // with the present loop factor, which this input leaves unchanged. At a factor of 0.12, gain1
    // = 0.8 gives 0.6 and passes, 0.9 gives 1.2 and is refused.
    if (!(std::fabs(loop_ / (1 - value)) < 1))
      return refuse("comblpf:: 2nd input: this gain value is too high.");
    lowpassGain_ = value;
  } else if (port == 2) {
    if (!(value >= 0 && value < 1))
      return refuse("comblpf: 3rd input: 'gain' must between zero and one.");
    gain_ = value;
    // The (1 - gain1) cancels the low-pass's gain for a steady signal, so the round trip is just
    // the given gain, already below 1.
    loop_ = (1 - lowpassGain_) * value;
  }
  return false;
}

void DelayLineFilter::rateChanged() {
  // Keeps the time, not the sample count: 1323 samples at 44100 Hz become 2880 at 96000 Hz. It
  // scales wanted_, as length_ may still be the shorter, clamped one.
  const double scaled = double(wanted_) * double(sampleRate_) / double(previousRate_);
  previousRate_ = sampleRate_;
  resize(std::max<int64_t>(1, saturatingInt64(scaled)));
}

void DelayLineFilter::reset() {
  std::fill(buffer_.data(), buffer_.data() + buffer_.size(), 0.0f);
  position_ = 0;
  lowpass_ = 0;
}

template <DelayLineFilter::Kind kKind>
void DelayLineFilter::run(const float* x, float* y) {
  float* buffer = buffer_.data();
  const int64_t n = length_;
  const float g = gain_;
  const float rest = 1 - g * g;
  const float loop = loop_, g1 = lowpassGain_;
  // At a gain of +-1 a comb holds every value forever, so the offset against denormals would
  // pile up without bound; such a loop never decays into denormals anyway.
  const float offset = kKind == Kind::comb && std::fabs(g) == 1 ? 0.0f : kInputOffset;
  float lp = lowpass_;
  int64_t p = position_;
  for (int i = 0; i < blockSize;) {
    // Goes to the end of the block or of the buffer, whichever is nearer: 64 samples from position
    // 80 of 100 run as 20 and then 44.
    const int run = int(std::min<int64_t>(blockSize - i, n - p));
    for (int k = 0; k < run; ++k) {
      const float in = x[i + k] + offset;
      const float b = buffer[p + k];
      float out;
      if constexpr (kKind == Kind::allpass) {
        // With g = 0.5 and an impulse of 1 (offset aside), this sends -0.5, stores 0.75 and sends
        // 0.75 one buffer length later.
        out = b - g * in;
        buffer[p + k] = in + g * out;
      } else if constexpr (kKind == Kind::allpassrev) {
        // The same impulse gives the same output, -0.5 and then 0.75, but the buffer holds 1 in
        // between instead of 0.75.
        out = rest * b - g * in;
        buffer[p + k] = in + g * b;
      } else if constexpr (kKind == Kind::comb) {
        out = b;
        buffer[p + k] = in + g * out;
      } else {
        out = b;
        // Uses the low-pass state of the sample before, since lp is updated after the write;
        // swapping the two lines would shorten the loop by one sample.
        buffer[p + k] = in + loop * lp;
        lp = g1 * lp + out;
      }
      y[i + k] = out;
    }
    i += run;
    p += run;
    if (p == n) p = 0;
  }
  position_ = p;
  lowpass_ = lp;
}

void DelayLineFilter::process(float** in, float** out) {
  // Must come before run, which copies the buffer pointer and the length: a larger buffer may be
  // taken here.
  if (length_ < wanted_) applyLength();
  switch (kind_) {
    case Kind::allpass:
      return run<Kind::allpass>(in[0], out[0]);
    case Kind::allpassrev:
      return run<Kind::allpassrev>(in[0], out[0]);
    case Kind::comb:
      return run<Kind::comb>(in[0], out[0]);
    case Kind::comblpf:
      return run<Kind::comblpf>(in[0], out[0]);
  }
}

namespace {
template <DelayLineFilter::Kind kKind>
std::unique_ptr<PatchObject> makeFilter(const ObjectContext&) {
  return std::make_unique<DelayLineFilter>(kKind);
}
using Kind = DelayLineFilter::Kind;
constexpr ObjectRow kRows[] = {
    {"allpass", makeFilter<Kind::allpass>},
    {"allpassrev", makeFilter<Kind::allpassrev>},
    {"comb", makeFilter<Kind::comb>},
    {"comblpf", makeFilter<Kind::comblpf>},
};
}  // namespace

// Listed in the process's object library (host/object_library.h).
extern constinit const ObjectFamily kCombFilterObjects{kRows, __FILE__};

}  // namespace vek
