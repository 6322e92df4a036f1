// The vector forms of oscil's linear block loop (see oscil_kernels.h for the idea), written once
// over Google Highway and compiled by it for each instruction set it targets (one-lane scalar, SSSE3, SSE4,
// AVX2, AVX-512); oscil_kernels.cpp calls the widest the machine runs.
// This file is compiled without contracting products and sums into fused multiply-adds (see
// CMakeLists.txt), so that every target rounds as the scalar loop does, bit for bit.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "objects/oscil_kernels.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "objects/oscil_vector_loops.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace vek::HWY_NAMESPACE {
#if HWY_TARGET == HWY_SCALAR
// The one-lane fallback, for machines without SSSE3 (Highway's GCC 12 builds have no SSE2
// target), cannot hold the pairs of samples that a group reads: the scalar loop.
bool FastLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  if (b.constant) return false;
  scalarLinearBlock(b, phase);
  return true;
}
#else
namespace {
namespace hn = hwy::HWY_NAMESPACE;

// The lanes of one group: kWidth floats, their positions' low and high words as 32-bit lanes,
// and the table's pairs of samples as 64-bit lanes.
// Groups of at most eight: AVX-512's sixteen lanes, where they are double-pumped as here, take
// longer over a wrap and to put sixteen pairs together than two groups of eight (0.50 against
// 0.42 ns a sample at 440 Hz); its 256-bit forms keep the wider set's registers and masks.
struct VectorLanes {
  using DF = hn::CappedTag<float, 8>;
  using DI = hn::RebindToSigned<DF>;
  using DU = hn::RebindToUnsigned<DF>;
  using D64 = hn::Repartition<uint64_t, DF>;
  using DI64 = hn::Repartition<int64_t, DF>;
  using DD = hn::Repartition<double, DF>;
  using DHalf = hn::Rebind<float, DD>;  // as many floats as doubles in a vector
  using VF = hn::Vec<DF>;
  using VI = hn::Vec<DI>;
  using VU = hn::Vec<DU>;
  using V64 = hn::Vec<D64>;
  static constexpr int kWidth = int(hn::MaxLanes(DF()));
  static constexpr int kPairs = kWidth / 2;
  static_assert(kWidth >= 4 && kWidth <= 16, "a group's pairs come together in up to three steps");
  static_assert(kWidth <= OscilSteady::kMaxLanes, "a steady state holds a group's offsets");

  // Whether every frequency has the bits of the first.
  static bool constant(const float* frequency, int samples) {
    const DI di;
    int32_t firstBits;
    std::memcpy(&firstBits, frequency, sizeof firstBits);
    const VI first = hn::Set(di, firstBits);
    const auto bitsAt = [&](int at) {
      return hn::Xor(hn::LoadU(di, reinterpret_cast<const int32_t*>(frequency + at)), first);
    };
    VI differ = hn::Zero(di);
    int i = 0;
    for (; i + 4 * kWidth <= samples; i += 4 * kWidth)  // four loads to a test of the loop
      differ = hn::Or(differ, hn::Or(hn::Or(bitsAt(i), bitsAt(i + kWidth)),
                                     hn::Or(bitsAt(i + 2 * kWidth), bitsAt(i + 3 * kWidth))));
    for (; i + kWidth <= samples; i += kWidth)
      differ = hn::Or(differ, bitsAt(i));
    bool same = hn::AllTrue(di, hn::Eq(differ, hn::Zero(di)));
    for (; i < samples; ++i)
      same = same && std::memcmp(frequency + i, frequency, sizeof(float)) == 0;
    return same;
  }

  // steps[k] = fixedStep(frequency[k] * scale) for k < count, as the scalar steps round them;
  // false when one of them is not below the limit (or not a number).
  static bool steps(const float* frequency, int count, double scale, int64_t* steps) {
    const DD dd;
    const DHalf dh;
    const DI64 di64;
    const auto factor = hn::Set(dd, scale), shift = hn::Set(dd, kRoundingShift);
    const auto limit = hn::Set(dd, kFixedStepLimit);
    const auto shiftBits = hn::Set(di64, kRoundingShiftBits);
    constexpr int kDoubles = int(hn::MaxLanes(DD()));
    auto inside = hn::Eq(hn::Zero(dd), hn::Zero(dd));
    int k = 0;
    for (; k + kDoubles <= count; k += kDoubles) {
      const auto step = hn::Mul(hn::PromoteTo(dd, hn::LoadU(dh, frequency + k)), factor);
      inside = hn::And(inside, hn::Lt(hn::Abs(step), limit));
      hn::StoreU(hn::Sub(hn::BitCast(di64, hn::Add(step, shift)), shiftBits), di64, steps + k);
    }
    bool all = hn::AllTrue(dd, inside);
    for (; k < count; ++k) {
      const double step = double(frequency[k]) * scale;
      all = all && std::fabs(step) < kFixedStepLimit;
      steps[k] = fixedStep(step);
    }
    return all;
  }

  // Linear reads of kWidth fixed positions: those of a group p + (j + 1) step (the step and
  // what a wrap subtracts are given for these), or positions stored one after the other.
  class Group {
   public:
    // The lanes' offsets from a group's start, (j + 1) step, as low and high words.
    static void offsets(int64_t step, int32_t* low, int32_t* high) {
      for (int j = 0; j < kWidth; ++j) {
        const int64_t offset = (j + 1) * step;
        low[j] = int32_t(uint32_t(offset));
        high[j] = int32_t(offset >> kFixedFractionBits);
      }
    }

    // `steady`, when given, holds the offsets of `step`.
    Group(const float* table, int32_t n, int64_t step = 0, int64_t wrapBy = 0,
          const OscilSteady* steady = nullptr)
        : table_(table),
          size_(hn::Set(DI(), n)),
          last_(hn::Set(DI(), n - 1)),
          beforeLast_(hn::Set(DI(), n - 2)),
          lane_(hn::Iota(DI(), 0)),
          first_(hn::Set(DF(), table[0])),
          wrapBy_(hn::Set(DI(), int32_t(wrapBy >> kFixedFractionBits))) {
      if (steady) {
        offsetLow_ = hn::BitCast(DU(), hn::LoadU(DI(), steady->offsetLow));
        offsetHigh_ = hn::LoadU(DI(), steady->offsetHigh);
      } else {
        HWY_ALIGN int32_t low[kWidth], high[kWidth];
        offsets(step, low, high);
        offsetLow_ = hn::BitCast(DU(), hn::Load(DI(), low));
        offsetHigh_ = hn::Load(DI(), high);
      }
      const int64_t groupStep = kWidth * step;
      groupLow_ = hn::Set(DU(), uint32_t(groupStep));
      groupHighAndCarry_ = hn::Set(DI(), int32_t(groupStep >> kFixedFractionBits) + 1);
    }

    // The positions of a group's lanes, low and high words.
    struct Positions {
      VU low;
      VI i;
    };
    // The positions p + (j + 1) step of a group from its start p.
    Positions lanesAt(int64_t p) const {
      const VU startLow = hn::Set(DU(), uint32_t(p));
      const VU low = hn::Add(startLow, offsetLow_);
      const VI highAndCarry =
          hn::Add(hn::Set(DI(), int32_t(p >> kFixedFractionBits) + 1), offsetHigh_);
      return {low, withCarry(highAndCarry, startLow, low)};
    }
    // On to the next group: kWidth steps further, the carry out of the low words added to
    // the high ones.
    void advance(Positions& lanes) const {
      const VU low = hn::Add(lanes.low, groupLow_);
      lanes.i = withCarry(hn::Add(lanes.i, groupHighAndCarry_), lanes.low, low);
      lanes.low = low;
    }

    // The lanes from wrapLane on lie past the wrap.
    void operator()(int64_t p, int wrapLane, float* out) const {
      const Positions lanes = lanesAt(p);
      const auto wrapped = hn::Gt(lane_, hn::Set(DI(), wrapLane - 1));
      const VI i = hn::Sub(lanes.i, hn::IfThenElseZero(wrapped, wrapBy_));
      // Most groups across a wrap reach neither the last sample nor the end: only those that
      // do need the careful read.
      if (hn::AllFalse(DI(), hn::Gt(i, beforeLast_)))
        read<false>(lanes.low, i, out);
      else
        read<true>(lanes.low, i, out);
    }

    // A group without a wrap whose every index lies below the table's last.
    void inside(const Positions& lanes, float* out) const { read<false>(lanes.low, lanes.i, out); }

    // Reads at the lanes' positions after moving those that a positive step took past the
    // end a length back. A lane at the end itself moves to 0, where it reads the same sample,
    // and goes on from there to the same positions, so that every index lies below n. Only a
    // group that reads the last sample, whose pair has the first for its second, is read
    // carefully, so rarely that the branch costs nothing.
    void readUp(Positions& lanes, float* out) const {
      lanes.i = hn::Sub(lanes.i, hn::IfThenElseZero(hn::Gt(lanes.i, last_), size_));
      readAtLanes(lanes, out);
    }
    // The same for a negative step, which takes lanes below 0: those a length on.
    void readDown(Positions& lanes, float* out) const {
      lanes.i = hn::Add(lanes.i, hn::IfThenElseZero(hn::Lt(lanes.i, hn::Zero(DI())), size_));
      readAtLanes(lanes, out);
    }

    // kWidth positions stored one after the other (aligned): their low words and their high.
    void stored(const int64_t* positions, float* out) const {
      const D64 d64;
      const DU du;
      const auto* words = reinterpret_cast<const uint64_t*>(positions);
      const VU first = hn::BitCast(du, hn::Load(d64, words));
      const VU second = hn::BitCast(du, hn::Load(d64, words + kPairs));
      read<true>(hn::ConcatEven(du, second, first),
                 hn::BitCast(DI(), hn::ConcatOdd(du, second, first)), out);
    }

   private:
    void readAtLanes(const Positions& lanes, float* out) const {
      if (hn::AllFalse(DI(), hn::Eq(lanes.i, last_)))
        read<false>(lanes.low, lanes.i, out);
      else
        read<true>(lanes.low, lanes.i, out);
    }

    // The high words, given with a carry added, less it where the low words did not carry:
    // where `after` is not below `before` compared unsigned, that is max(after, before) is
    // `after` (-1 there).
    static VI withCarry(VI highAndCarry, VU before, VU after) {
      const auto noCarry = hn::Eq(hn::Max(after, before), after);
      return hn::Add(highAndCarry, hn::BitCast(DI(), hn::VecFromMask(DU(), noCarry)));
    }

    // Reads at the positions whose low words are `low` and high words `i`: the high words are
    // whole samples, the low words' top 24 bits the fraction, as fixedPoint takes them. A
    // careful read takes the index of the table's end as 0, and the last sample's pair from
    // one before with index 0 after it.
    template <bool Careful>
    void read(VU low, VI i, float* out) const {
      const DF df;
      const DI di;
      const VF frac = hn::Mul(hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<8>(low))),
                              hn::Set(df, 0x1p-24f));
      VI pair = i;
      auto atLast = hn::Eq(i, hn::Set(di, -1));  // none
      if constexpr (Careful) {
        i = hn::Sub(i, hn::IfThenElseZero(hn::Gt(i, last_), size_));
        atLast = hn::Eq(i, last_);
        pair = hn::Add(i, hn::VecFromMask(di, atLast));  // one before at the last
      }
      // The indices come over through memory, and each pair of samples comes in as a 64-bit
      // broadcast load, which takes no shuffle; blends put the pairs of the even samples into
      // one vector and those of the odd ones into another. The empty asm tells the compiler
      // that the indices must go through memory, so that it does not take each out of the
      // vector by an extract instead.
      HWY_ALIGN int32_t at[kWidth];
      hn::Store(pair, di, at);
      asm("" : "+m"(at));
      const V64 even = pairsAt(at), odd = pairsAt(at + 1);
      // Each 64-bit lane holds a sample (low word) and the one after it (high word): the
      // samples of even lanes are the even words of `even`, those of odd lanes the odd words
      // of `odd` shifted up; likewise for the samples after them.
      VF here = hn::OddEven(hn::BitCast(df, hn::ShiftLeft<32>(odd)), hn::BitCast(df, even));
      VF next = hn::OddEven(hn::BitCast(df, odd), hn::BitCast(df, hn::ShiftRight<32>(even)));
      if constexpr (Careful) {
        const auto last = hn::RebindMask(df, atLast);
        here = hn::IfThenElse(last, next, here);
        next = hn::IfThenElse(last, first_, next);
      }
      const VF mixed =
          hn::Add(hn::Mul(hn::Sub(hn::Set(df, 1.0f), frac), here), hn::Mul(frac, next));
      hn::StoreU(hn::IfThenElse(hn::Eq(frac, hn::Zero(df)), here, mixed), df, out);
    }

    // The pairs of samples at at[0], at[2], at[4], ... in the 64-bit lanes, in order: broadcasts
    // blended by lanes, then by 128-bit blocks, then by halves.
    V64 pairsAt(const int32_t* at) const {
      const D64 d64;
#if HWY_TARGET <= HWY_SSE4
      // Where a pair inserts into the upper lane straight from memory: a load and an insert
      // for each 128-bit block, which takes fewer instructions than broadcasts and blends.
      if constexpr (kPairs == 2) {
        return hn::InsertLane(hn::Set(d64, pairAt(at[0])), 1, pairAt(at[2]));
      } else if constexpr (kPairs == 4) {
        const hn::Half<D64> dh;
        const auto lower = hn::InsertLane(hn::Set(dh, pairAt(at[0])), 1, pairAt(at[2]));
        const auto upper = hn::InsertLane(hn::Set(dh, pairAt(at[4])), 1, pairAt(at[6]));
        return hn::Combine(d64, upper, lower);
      }
#endif
      V64 v[kPairs];
      for (int m = 0; m < kPairs; ++m)
        v[m] = hn::Set(d64, pairAt(at[2 * m]));
      for (int m = 0; m < kPairs / 2; ++m)
        v[m] = hn::OddEven(v[2 * m + 1], v[2 * m]);
      if constexpr (kPairs >= 4)
        for (int m = 0; m < kPairs / 4; ++m)
          v[m] = hn::OddEvenBlocks(v[2 * m + 1], v[2 * m]);
      if constexpr (kPairs >= 8) v[0] = hn::ConcatUpperLower(d64, v[1], v[0]);
      return v[0];
    }
    // The samples at i and i + 1 as one 64-bit word.
    uint64_t pairAt(int32_t i) const {
      uint64_t pair;
      std::memcpy(&pair, table_ + i, sizeof pair);
      return pair;
    }

    const float* table_;
    VI size_, last_, beforeLast_, lane_;
    VF first_;
    VI wrapBy_;
    VU offsetLow_;
    VI offsetHigh_;
    VU groupLow_;
    VI groupHighAndCarry_;
  };
};

// How many steps of `step` from p in [0, length] stay in it, at most `most`.
inline int64_t stepsInside(int64_t p, int64_t step, int64_t length, int64_t most) {
  if (step == 0) return most;
  const int64_t steps = step > 0 ? (length - p) / step : p / -step;
  return steps < most ? steps : most;
}

// Where `steps` steps of `step` take p in [0, length], wrapped as the scalar loop wraps (into
// (0, length] going up, [0, length) going down), and the wraps on the way: the closed form of
// that loop, in 128 bits, so that no table length or block size overflows it.
struct Advance {
  int64_t position;
  int64_t wraps;
};
inline Advance advanced(int64_t p, int64_t step, int32_t n, int64_t steps) {
  const int64_t length = int64_t(n) << kFixedFractionBits;
  const __int128 end = __int128(p) + __int128(step) * steps;
  // Whole lengths in x >= 0: its whole samples divided by n, in 32 bits where they fit.
  auto lengthsIn = [n](__int128 x) {
    const uint64_t whole = uint64_t(x >> kFixedFractionBits);
    return int64_t(whole <= UINT32_MAX ? uint32_t(whole) / uint32_t(n) : whole / uint64_t(n));
  };
  if (end > length) {
    const int64_t wraps = lengthsIn(end - 1);
    return {int64_t(end - __int128(wraps) * length), wraps};
  }
  if (end < 0) {
    const int64_t wraps = lengthsIn(length - 1 - end);
    return {int64_t(end + __int128(wraps) * length), wraps};
  }
  return {int64_t(end), 0};
}

// The largest table whose lanes' whole samples, from -n to 2n on the way, fit in 32 bits.
constexpr int32_t kLargestLaneTable = (1 << 30) - 1;

// A block at the one fixed-point `step`, with kWidth |step| <= length, that wraps often and in
// which no loop count runs out. Each lane carries the position of every kWidth-th sample and
// wraps it on its own, so that every group is alike and the loop has no branch to mispredict
// at the wraps: the lanes start at p + (j + 1) step and move on by kWidth steps a group (see
// Lanes::Group::readUp). The samples of a last partial group step one by one; the end position
// and the loops counted are those of the closed form.
template <class Lanes>
void wrappingLanesRun(const OscilBlock& b, OscilPhase& phase, int64_t step, Advance end,
                      const OscilSteady* steady) {
  constexpr int kWidth = Lanes::kWidth;
  const int32_t n = b.size;
  const int samples = b.samples;
  const int whole = samples - samples % kWidth;
  const typename Lanes::Group group(b.table, n, step, 0, steady);
  float* const out = b.out;
  // Lanes start at most kWidth steps from p: at most a length past the end, which one wrap
  // takes back, once p at the end itself starts as 0, which reads the same.
  const int64_t length = int64_t(n) << kFixedFractionBits;
  typename Lanes::Group::Positions lanes =
      group.lanesAt(phase.position == length ? 0 : phase.position);
  if (step >= 0) {
    for (int i = 0; i < whole; i += kWidth) {
      group.readUp(lanes, out + i);
      group.advance(lanes);
    }
  } else {
    for (int i = 0; i < whole; i += kWidth) {
      group.readDown(lanes, out + i);
      group.advance(lanes);
    }
  }
  if (whole < samples) {
    int64_t p = advanced(phase.position, step, n, whole).position;
    const LinearRead read;
    for (int i = whole; i < samples; ++i) {
      p += step;
      if (!(p >= 0 && p <= length)) p -= step > 0 ? length : -length;
      out[i] = read(b.table, n, fixedPoint(p, n));
    }
  }
  phase.position = end.position;
  phase.loopCount += end.wraps;
}

// A block whose every step is the fixed-point `step`, with kWidth |step| <= length, so that a
// group of kWidth samples holds at most one wrap. Lanes::Group computes the group's positions
// p + (j + 1) step from its start p, moves those from the wrapping sample on by one length, and
// reads them; the scalar tail does the same one sample at a time.
template <class Lanes>
void constantLinearRun(const OscilBlock& b, OscilPhase& phase, int64_t step,
                       const OscilSteady* steady) {
  constexpr int kWidth = Lanes::kWidth;
  const int32_t n = b.size;
  const int samples = b.samples;
  const int64_t length = int64_t(n) << kFixedFractionBits;
  const int64_t wrapBy = step > 0 ? length : -length;  // what a wrap subtracts
  const int64_t stopAt = stopCount(phase.loops);
  const typename Lanes::Group group(b.table, n, step, wrapBy, steady);
  float* const out = b.out;
  int64_t p = phase.position;
  int64_t count = phase.loopCount;
  // The first sample whose step leaves the table.
  int64_t wrapAt = stepsInside(p, step, length, samples);
  // From a wrapped position the next wrap comes after `perLength` whole steps in a length, or
  // one fewer: told by a product, as a division per wrap would cost more than the samples.
  const int64_t magnitude = step > 0 ? step : -step;
  const int64_t perLength = magnitude > 0 ? length / magnitude : 0;
  const int64_t lengthSteps = perLength * magnitude;
  auto stepsAfterWrap = [&](int64_t at) {
    const bool whole = step > 0 ? at + lengthSteps <= length : at >= lengthSteps;
    return whole ? perLength : perLength - 1;
  };
  // A group's highest position, from its start p; positions below belowLast index samples
  // before the last.
  const int64_t highestOffset = step > 0 ? kWidth * step : step;
  const int64_t belowLast = int64_t(n - 1) << kFixedFractionBits;
  auto stop = [&](int64_t from, int64_t at) {
    for (int64_t k = from; k < samples; ++k)
      out[k] = 0;
    phase.position = at;
    phase.loopCount = count;
  };
  int i = 0;
  while (i + kWidth <= samples) {
    // The groups before the next wrap, in a loop of their own that knows of no wrap. A
    // stretch of those whose indices all lie below the last needs no care for the table's end
    // either, and keeps its positions in the lanes from one group to the next.
    const int64_t clearEnd = wrapAt < samples ? wrapAt : samples;
    while (i + kWidth <= clearEnd) {
      if (p + highestOffset >= belowLast) {
        group(p, kWidth, out + i);
        i += kWidth;
        p += kWidth * step;
        continue;
      }
      typename Lanes::Group::Positions lanes = group.lanesAt(p);
      do {
        group.inside(lanes, out + i);
        group.advance(lanes);
        i += kWidth;
        p += kWidth * step;
      } while (i + kWidth <= clearEnd && p + highestOffset < belowLast);
    }
    if (i + kWidth > samples) break;
    const int wrapLane = int(wrapAt - i);
    group(p, wrapLane, out + i);
    i += kWidth;
    p += kWidth * step - wrapBy;
    const int64_t atWrap = p - (kWidth - 1 - wrapLane) * step;
    if (++count == stopAt) return stop(wrapAt, atWrap);
    wrapAt += 1 + stepsAfterWrap(atWrap);
  }
  const LinearRead read;
  for (; i < samples; ++i) {
    p += step;
    if (!(p >= 0 && p <= length)) {
      p -= wrapBy;
      if (++count == stopAt) return stop(i, p);
    }
    out[i] = read(b.table, n, fixedPoint(p, n));
  }
  phase.position = p;
  phase.loopCount = count;
}

// Any other block: the steps are rounded several at a time, the positions follow one another
// through them, a chain no vector can shorten, into a short store, and the reads take them
// kWidth at a time. The
// frequencies of a part are all read before its samples are written, so that the output may be
// the frequency buffer itself.
template <class Lanes>
void changingLinearRun(const OscilBlock& b, OscilPhase& phase) {
  constexpr int kWidth = Lanes::kWidth, kPart = 64;
  const int32_t n = b.size;
  const int samples = b.samples;
  const int64_t length = int64_t(n) << kFixedFractionBits;
  const double scale = b.scale * kFixedOne;
  const int64_t stopAt = stopCount(phase.loops);
  const typename Lanes::Group group(b.table, n);
  const float* const frequency = b.frequency;
  float* const out = b.out;
  HWY_ALIGN int64_t steps[kPart], positions[kPart];
  int64_t p = phase.position;
  int64_t count = phase.loopCount;
  int end = samples;  // silence from here on
  for (int i = 0; i < end; i += kPart) {
    const int part = samples - i < kPart ? samples - i : kPart;
    int k = 0;
    if (Lanes::steps(frequency + i, part, scale, steps)) {
      // Steps inside the limit: a wrap is all stepCounting would do.
      for (; k < part; ++k) {
        p += steps[k];
        if (uint64_t(p) > uint64_t(length)) {
          p = wrapFixed(p, length);
          if (++count == stopAt) {
            end = i + k;
            break;
          }
        }
        positions[k] = p;
      }
    } else {
      for (; k < part; ++k) {
        if (stepCounting(p, double(frequency[i + k]) * scale, length) && ++count == stopAt) {
          end = i + k;
          break;
        }
        positions[k] = p;
      }
    }
    int g = 0;
    for (; g + kWidth <= k; g += kWidth)
      group.stored(positions + g, out + i + g);
    if (g < k) {  // a last part group, padded with position 0
      HWY_ALIGN int64_t last[kWidth] = {};
      float values[kWidth];
      for (int j = 0; j < k - g; ++j)
        last[j] = positions[g + j];
      group.stored(last, values);
      for (int j = 0; j < k - g; ++j)
        out[i + g + j] = values[j];
    }
  }
  for (int k = end; k < samples; ++k)
    out[k] = 0;
  phase.position = p;
  phase.loopCount = count;
}

// A step that wraps every this many samples or more often makes a block one for
// wrappingLanesRun: there the branches of constantLinearRun, taken at every wrap, cost more
// than wrapping every group.
constexpr int kWrapsOftenEvery = 64;

// Which loop a block at one fixed-point step may take, whatever its position: 2 the constant
// run when a group of kWidth steps holds at most one wrap, 1 the wrapping lanes when the step
// also wraps often and the lanes can carry the table; 0 neither.
template <class Lanes>
int loopForStep(double step, int32_t size, int64_t& fixed) {
  const int64_t length = int64_t(size) << kFixedFractionBits;
  if (!(size >= 2 && std::fabs(step) * Lanes::kWidth <= double(length))) return 0;
  fixed = fixedStep(step);
  if (!(fixed <= length / Lanes::kWidth && -fixed <= length / Lanes::kWidth)) return 0;
  const int64_t magnitude = fixed < 0 ? -fixed : fixed;
  return magnitude >= length / kWrapsOftenEvery && size <= kLargestLaneTable ? 1 : 2;
}

// The linear block loop over Lanes: blocks at one frequency whose groups hold at most one wrap,
// from a position inside the table, go to wrappingLanesRun when they wrap often (and the lanes
// can carry the table and no loop count runs out), else to constantLinearRun; all others to
// changingLinearRun; tables of one sample (the reads load pairs) to the scalar loop. A block
// marked constant skips the test of its frequencies, and is left undone (false) where it
// would need them; with a steady state it takes the loop and the group's offsets from there
// when its frequency, table length and step per Hz are those of the block that filled it.
template <class Lanes>
bool fastLinearBlockOver(const OscilBlock& b, OscilPhase& phase) {
  if (b.samples < 1) return true;
  const int64_t length = int64_t(b.size) << kFixedFractionBits;
  OscilSteady* const steady = b.constant ? b.steady : nullptr;
  uint32_t bits;
  std::memcpy(&bits, b.frequency, sizeof bits);
  int64_t fixed = 0;
  int loop;
  const bool kept = steady && steady->target == int64_t(HWY_TARGET) &&
                    steady->frequencyBits == bits && steady->size == b.size &&
                    steady->scale == b.scale;
  if (kept) {
    loop = steady->loop;
    fixed = steady->fixed;
  } else {
    loop = loopForStep<Lanes>(double(b.frequency[0]) * (b.scale * kFixedOne), b.size, fixed);
    if (steady) {
      *steady = {int64_t(HWY_TARGET), bits, b.size, b.scale, fixed, loop};
      Lanes::Group::offsets(fixed, steady->offsetLow, steady->offsetHigh);
    }
  }
  if (loop != 0 && phase.position >= 0 && phase.position <= length &&
      (b.constant || Lanes::constant(b.frequency, b.samples))) {
    if (loop == 1) {
      const Advance end = advanced(phase.position, fixed, b.size, b.samples);
      const int64_t stopAt = stopCount(phase.loops);
      if (!(stopAt > phase.loopCount && stopAt - phase.loopCount <= end.wraps)) {
        wrappingLanesRun<Lanes>(b, phase, fixed, end, steady);
        return true;
      }
    }
    constantLinearRun<Lanes>(b, phase, fixed, steady);
    return true;
  }
  if (b.constant) return false;
  if (b.size < 2)
    scalarLinearBlock(b, phase);
  else
    changingLinearRun<Lanes>(b, phase);
  return true;
}

}  // namespace

bool FastLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  return fastLinearBlockOver<VectorLanes>(b, phase);
}
#endif

}  // namespace vek::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace vek {
HWY_EXPORT(FastLinearBlock);

bool vectorLinearBlock(const OscilBlock& b, OscilPhase& phase) {
  return HWY_DYNAMIC_DISPATCH(FastLinearBlock)(b, phase);
}
}  // namespace vek
#endif
