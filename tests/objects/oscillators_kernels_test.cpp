// oscil's vector block loops against the scalar loop: the same bits in every block, the same
// position and loop count after it, over long runs and the inputs that break the fast paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "objects/oscil_kernels.h"
#include "objects/oscillators.h"
#include "objects/table_oscillators.h"
#include "platform/vector_targets.h"
#include "oscillators_test_support.h"

namespace vek::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kRate = 44100;

// Selects a kernel for one scope and restores the one before.
class KernelChoice {
 public:
  explicit KernelChoice(OscilForm k) : before_(oscilForm()), ok_(useOscilForm(k)) {}
  ~KernelChoice() { useOscilForm(before_); }
  bool ok() const { return ok_; }

 private:
  OscilForm before_;
  bool ok_;
};

std::vector<float> sine(int n) {
  std::vector<float> t(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    t[std::size_t(i)] = float(std::sin(2 * M_PI * i / n));
  return t;
}

// Samples chosen so that a wrong index, a wrong fraction or a missing wrap all show: no two are
// alike, some are -0 (which 1 * x + 0 * y would turn into +0) and one is infinite.
std::vector<float> jagged(int n) {
  std::vector<float> t(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    t[std::size_t(i)] = float(i % 7) * 0.37f - float(i % 3) + 1.0f / float(i + 3);
  if (n > 2) t[1] = -0.0f;
  if (n > 5) t[std::size_t(n) - 2] = -0.0f;
  if (n > 40) t[17] = kInf;
  return t;
}

using Signal = std::function<float(int64_t)>;

struct Case {
  const char* name;
  std::vector<float> table;
  Signal frequency;  // Hz at each sample
  double seconds = 1;
  int block = 512;
  float loops = -1;
  double start = 0;  // initial position in table samples
  double scale = 0;  // step per Hz; 0: length / 44100
};

struct Rendering {
  std::vector<float> out;
  std::vector<OscilPhase> phases;  // after each block
};

Rendering renderCase(const Case& c, OscilForm kernel) {
  KernelChoice choice(kernel);
  EXPECT_TRUE(choice.ok());
  const int32_t n = int32_t(c.table.size());
  const double scale = c.scale != 0 ? c.scale : double(n) / kRate;
  const int64_t total = std::max<int64_t>(1, int64_t(c.seconds * kRate) / c.block) * c.block;
  std::vector<float> frequency(std::size_t(c.block)), out(std::size_t(c.block));
  OscilPhase phase{int64_t(std::llround(c.start * kFixedOne)), 0, c.loops};
  Rendering run;
  run.out.reserve(std::size_t(total));
  for (int64_t s = 0; s < total; s += c.block) {
    for (int i = 0; i < c.block; ++i)
      frequency[std::size_t(i)] = c.frequency(s + i);
    std::fill(out.begin(), out.end(), -12345.0f);
    if (double(phase.loopCount) == double(phase.loops))
      std::fill(out.begin(), out.end(), 0.0f);  // as the object: a finished oscil is silent
    else
      oscilLinearBlock(OscilBlock{c.table.data(), n, scale, frequency.data(), out.data(), c.block},
                       phase);
    run.out.insert(run.out.end(), out.begin(), out.end());
    run.phases.push_back(phase);
  }
  return run;
}

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The first sample (or block end) where two runs differ, with both values.
std::string firstDifference(const Case& c, const Rendering& a, const Rendering& b) {
  for (std::size_t i = 0; i < a.out.size(); ++i)
    if (bits(a.out[i]) != bits(b.out[i]))
      return "sample " + std::to_string(i) + ": " + std::to_string(a.out[i]) + " vs " +
             std::to_string(b.out[i]);
  for (std::size_t k = 0; k < a.phases.size(); ++k)
    if (a.phases[k].position != b.phases[k].position ||
        a.phases[k].loopCount != b.phases[k].loopCount)
      return "phase after block " + std::to_string(k) + ": " +
             std::to_string(a.phases[k].position) + " vs " + std::to_string(b.phases[k].position);
  return "";
}

Signal constant(float hz) {
  return [hz](int64_t) { return hz; };
}

// Sample s of a sine of `hz` at 44100 Hz.
double wave(int64_t s, double hz) {
  return std::sin(2 * M_PI * hz * double(s) / kRate);
}

std::vector<Case> cases() {
  std::vector<Case> list;
  const std::vector<float> table = sine(2048);
  // The bank of the benchmark: 100 + 10 i Hz, a minute each.
  for (int i : {0, 1, 34, 127, 200, 255})
    list.push_back({"bank", table, constant(100.0f + 10.0f * float(i)), 60});
  list.push_back({"a minute at 440 Hz on a jagged table", jagged(2048), constant(440), 60});
  list.push_back({"a slow tone", table, constant(0.37f), 60});
  list.push_back({"near the Nyquist frequency", table, constant(22049.9f), 10});
  list.push_back({"above the rate", table, constant(97531.0f), 10});
  list.push_back({"negative", jagged(2048), constant(-440), 20});
  list.push_back({"slow negative", table, constant(-3.7f), 20});
  list.push_back({"zero", table, constant(0), 1, 512, -1, 1234.5});
  list.push_back({"minus zero", table, constant(-0.0f), 1});
  list.push_back({"glide through every octave", table,
                  [](int64_t s) { return float(20 * std::exp2(double(s) / kRate)); }, 10});
  list.push_back({"vibrato", table, [](int64_t s) { return float(440 + 3 * wave(s, 5)); }, 20});
  list.push_back({"audio-rate FM", jagged(2048),
                  [](int64_t s) { return float(440 + 300 * wave(s, 110)); }, 20});
  list.push_back(
      {"FM through zero", table, [](int64_t s) { return float(100 + 800 * wave(s, 73)); }, 20});
  list.push_back({"a new frequency every sample", jagged(1000),
                  [](int64_t s) { return float((s * 7919) % 6007) - 1500.0f; }, 5});
  list.push_back({"steps from a control input", table,
                  [](int64_t s) { return s % 700 < 350 ? 440.0f : 660.0f; }, 10});
  // Steps at the bounds of the vector loops: a group of eight (or four) holds one wrap at most,
  // and positions land on the table's end exactly (read as index 0, no loop counted yet).
  list.push_back(
      {"steps of an eighth of the table", jagged(2048), constant(256), 1, 512, -1, 0, 1.0});
  list.push_back(
      {"steps just over an eighth", jagged(2048), constant(256.001f), 1, 512, -1, 0, 1.0});
  list.push_back(
      {"steps of a quarter of the table", jagged(2048), constant(512), 1, 512, -1, 0, 1.0});
  list.push_back({"steps of a fifth", jagged(2048), constant(409.6f), 1, 512, -1, 0, 1.0});
  list.push_back({"backward steps of an eighth", jagged(2048), constant(-256), 1, 512, -1, 0, 1.0});
  list.push_back({"backward at a high tone", jagged(2048), constant(-2650), 1});
  list.push_back(
      {"backward from the table's end", jagged(2048), constant(-0.75f), 1, 512, -1, 2048, 1.0});
  list.push_back({"a step below the fixed point's unit", sine(2048), constant(1e-10f), 1});
  list.push_back(
      {"one unit of the fixed point", sine(2048), constant(0x1p-32f), 1, 512, -1, 2047.99999, 1.0});
  // Positions on whole samples read them as they are: -0 stays -0, and the sample before an
  // infinite one is not turned into NaN by 0 * infinity.
  list.push_back({"whole-sample steps", jagged(64), constant(1), 1, 512, -1, 0, 1.0f});
  list.push_back({"quarter-sample steps", jagged(64), constant(0.25f), 1, 512, -1, 0, 1.0f});
  list.push_back({"steps of a whole table", sine(512), constant(512), 2, 512, -1, 0, 1.0f});
  list.push_back(
      {"steps of just over a table", sine(512), constant(512.03125f), 2, 512, -1, 0, 1.0f});
  // Loops that end inside a block, on its first sample, and never (a fraction).
  list.push_back({"three loops", table, constant(440), 1, 512, 3});
  list.push_back({"one loop of a fast tone", table, constant(9000), 1, 512, 1});
  list.push_back({"forty loops of a high tone", table, constant(3000), 1, 512, 40});
  list.push_back(
      {"loops ending on a block's first sample", sine(64), constant(64), 1, 64, 5, 0, 1.0f});
  list.push_back({"loops counted backwards", table, constant(-1000), 1, 512, 4});
  list.push_back({"loops of a vibrato", table,
                  [](int64_t s) { return float(2000 + 30 * wave(s, 5)); }, 1, 512, 7});
  list.push_back({"a fractional loop count never ends", table, constant(3000), 1, 512, 2.5f});
  // Frequencies that are not numbers, infinite or so large the position leaves float range.
  list.push_back(
      {"NaN inside a block", table, [](int64_t s) { return s % 3000 == 1234 ? kNaN : 440.0f; }, 2});
  list.push_back(
      {"infinities", table,
       [](int64_t s) { return s % 5000 == 99 ? (s % 10000 < 5000 ? kInf : -kInf) : 330; }, 2});
  list.push_back({"huge", table, [](int64_t s) { return s % 2 ? 3e38f : -1e30f; }, 1});
  // 11289600 Hz steps 2^19 samples of a 2048-point table, the most that is added as an integer.
  list.push_back({"about the largest integer step", table,
                  [](int64_t s) { return s % 3 ? 11289599.0f : -11289601.0f; }, 1});
  list.push_back({"a start beyond the table", table, constant(440), 1, 512, -1, 5000});
  list.push_back({"a start below the table", table, constant(3), 1, 512, -1, -5});
  list.push_back({"a start far beyond the table", table, constant(3), 1, 512, -1, 1e9});
  list.push_back({"a start at the table's end", table, constant(0.5f), 1, 512, -1, 2048});
  // Table lengths: one and two samples, odd lengths, non-powers of two, a long one.
  list.push_back({"one sample", std::vector<float>{0.25f}, constant(440), 1});
  list.push_back({"two samples", std::vector<float>{0.25f, -0.75f}, constant(12345), 1});
  list.push_back({"two samples, slowly", std::vector<float>{0.25f, -0.75f}, constant(37), 1});
  list.push_back({"three samples", jagged(3), constant(5000), 1});
  list.push_back({"a thousand samples", jagged(1000), constant(440), 20});
  list.push_back({"4097 samples", jagged(4097), constant(1234.5f), 20});
  list.push_back({"2^20 + 3 samples", sine((1 << 20) + 3), constant(7.25f), 10});
  // Block sizes that are no multiple of eight, and tiny ones.
  list.push_back({"blocks of one", jagged(2048), constant(440), 0.2, 1});
  list.push_back({"blocks of seven", jagged(2048), constant(2650), 1, 7});
  list.push_back({"blocks of 1000", jagged(2048), constant(880), 5, 1000});
  list.push_back({"blocks of 61 at a high tone", jagged(2048), constant(2650), 2, 61});
  list.push_back({"blocks of 61 with FM", jagged(2048),
                  [](int64_t s) { return float(440 + 300 * wave(s, 110)); }, 5, 61});
  return list;
}

class OscilForms : public ::testing::TestWithParam<OscilForm> {};

TEST_P(OscilForms, GiveTheScalarLoopsBits) {
  if (!useOscilForm(GetParam())) GTEST_SKIP() << "this machine cannot run it";
  for (const Case& c : cases()) {
    const Rendering scalar = renderCase(c, kScalarOscilForm);
    const Rendering fast = renderCase(c, GetParam());
    ASSERT_EQ(scalar.out.size(), fast.out.size());
    EXPECT_EQ(firstDifference(c, scalar, fast), "") << c.name;
  }
}

// The same blocks as renderCase, each one whose frequencies are all alike marked constant as the
// object marks it, with `steady` keeping what one block's step decides for the next; a block
// the vector loops leave undone is computed from its frequency samples, as the object does.
Rendering renderMarked(const Case& c, OscilForm kernel, OscilSteady& steady) {
  KernelChoice choice(kernel);
  EXPECT_TRUE(choice.ok());
  const int32_t n = int32_t(c.table.size());
  const double scale = c.scale != 0 ? c.scale : double(n) / kRate;
  const int64_t total = std::max<int64_t>(1, int64_t(c.seconds * kRate) / c.block) * c.block;
  std::vector<float> frequency(std::size_t(c.block)), out(std::size_t(c.block));
  OscilPhase phase{int64_t(std::llround(c.start * kFixedOne)), 0, c.loops};
  Rendering run;
  for (int64_t s = 0; s < total; s += c.block) {
    for (int i = 0; i < c.block; ++i)
      frequency[std::size_t(i)] = c.frequency(s + i);
    std::fill(out.begin(), out.end(), -12345.0f);
    const bool held = std::all_of(frequency.begin(), frequency.end(),
                                  [&](float f) { return bits(f) == bits(frequency[0]); });
    const float first = frequency[0];
    if (double(phase.loopCount) == double(phase.loops))
      std::fill(out.begin(), out.end(), 0.0f);
    else if (!held || !oscilLinearBlock(OscilBlock{c.table.data(), n, scale, &first, out.data(),
                                                   c.block, true, &steady},
                                        phase))
      oscilLinearBlock(OscilBlock{c.table.data(), n, scale, frequency.data(), out.data(), c.block},
                       phase);
    run.out.insert(run.out.end(), out.begin(), out.end());
    run.phases.push_back(phase);
  }
  return run;
}

// Blocks marked constant that keep their step's loop and offsets from one block to the next
// give the bits of blocks that decide afresh: over every case one after another (a state kept
// from another table length, step per Hz or frequency must not be taken), and when the form
// changes between blocks.
TEST_P(OscilForms, KeepWhatAHeldFrequencyDecidesWithoutChangingABit) {
  if (!useOscilForm(GetParam())) GTEST_SKIP() << "this machine cannot run it";
  OscilSteady steady;
  for (const Case& c : cases()) {
    const Rendering fresh = renderCase(c, GetParam());
    const Rendering kept = renderMarked(c, GetParam(), steady);
    ASSERT_EQ(fresh.out.size(), kept.out.size());
    EXPECT_EQ(firstDifference(c, fresh, kept), "") << c.name;
  }
  // Another table length, or another step per Hz, at the same frequency bits: decided afresh.
  // (Eighths of a table wrap in the lanes; a quarter of a shorter one needs another loop at
  // eight lanes; another step per Hz other offsets.)
  const Case eighths{"eighths", jagged(4096), constant(512), 0.1, 512, -1, 0, 1.0};
  const std::vector<Case> neighbours = {
      eighths,
      {"quarters of a shorter table", jagged(2048), constant(512), 0.1, 512, -1, 0, 1.0},
      eighths,
      {"sixteenths at another step per Hz", jagged(4096), constant(512), 0.1, 512, -1, 0, 0.5},
  };
  for (const Case& c : neighbours) {
    const Rendering fresh = renderCase(c, GetParam());
    const Rendering kept = renderMarked(c, GetParam(), steady);
    EXPECT_EQ(firstDifference(c, fresh, kept), "") << c.name;
  }
  // A state that another instruction set filled (its groups may be narrower): the form in use
  // decides afresh.
  const Case c{"after another form", jagged(2048), constant(2650), 1};
  const Rendering fresh = renderCase(c, GetParam());
  for (OscilForm other : oscilForms()) {
    OscilSteady theirs;
    renderMarked(c, other, theirs);
    const Rendering kept = renderMarked(c, GetParam(), theirs);
    EXPECT_EQ(firstDifference(c, fresh, kept), "") << oscilFormName(other);
  }
}

// Two of the cases reach the paths they name: the last loop ends inside a block, and NaN
// restarts the position at 0.
TEST_P(OscilForms, EndTheLastLoopInsideABlockAndRestartAfterNaN) {
  if (!useOscilForm(GetParam())) GTEST_SKIP() << "this machine cannot run it";
  const Rendering three =
      renderCase({"three loops", sine(2048), constant(441), 1, 512, 3}, GetParam());
  std::size_t silentFrom = three.out.size();
  while (silentFrom > 0 && bits(three.out[silentFrom - 1]) == bits(0.0f))
    --silentFrom;
  EXPECT_GT(silentFrom, 280u);  // three loops of about 100 samples
  EXPECT_LT(silentFrom, 320u);
  EXPECT_EQ(three.phases.front().loopCount, 3);

  const Rendering nan = renderCase(
      {"NaN", sine(2048), [](int64_t s) { return s == 100 ? kNaN : 441.0f; }, 0.1}, GetParam());
  EXPECT_EQ(nan.out[100], 0.0f);  // position 0: the sine's first sample
  EXPECT_NEAR(nan.out[101], std::sin(2 * M_PI * 441 / kRate), 1e-5);
}

// At a constant frequency every form keeps the position exact over a long run: after k samples
// it is (p0 + k step) modulo the length, wrapped as oscil wraps (onto (0, L] going up, [0, L)
// going down), and one loop is counted per length passed.
TEST_P(OscilForms, KeepTheClosedFormOverLongRuns) {
  if (!useOscilForm(GetParam())) GTEST_SKIP() << "this machine cannot run it";
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int trial = 0; trial < 40; ++trial) {
    const int32_t n = int32_t(2 + next() % 5000);
    const float hz = float(int32_t(next() % 60000) - 30000) * 1.3f;
    const double scale = double(n) / kRate;
    const int64_t length = int64_t(n) << kFixedFractionBits;
    const int64_t start = int64_t(next() % uint32_t(n)) << kFixedFractionBits;
    const int64_t step = fixedStep(double(hz) * scale * kFixedOne);
    const std::vector<float> table = jagged(n), frequency(512, hz);
    std::vector<float> out(512);
    OscilPhase phase{start, 0, -1};
    constexpr int kBlocks = 2000;  // 23 s
    for (int b = 0; b < kBlocks; ++b)
      oscilLinearBlock(OscilBlock{table.data(), n, scale, frequency.data(), out.data(), 512},
                       phase);
    // The exact sum fits in 128 bits. Going up, a wrap leaves (0, L]; going down, [0, L).
    const __int128 total = __int128(start) + __int128(kBlocks) * 512 * step;
    __int128 lengths = 0;
    if (step > 0)
      lengths = (total - 1) / length;
    else if (total < 0)
      lengths = (-total + length - 1) / length;
    const __int128 position = step > 0 ? total - lengths * length : total + lengths * length;
    EXPECT_EQ(phase.position, int64_t(position)) << n << " " << hz;
    EXPECT_EQ(phase.loopCount, int64_t(lengths)) << n << " " << hz;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, OscilForms,
                         ::testing::ValuesIn(vectorTargets()),
                         [](const auto& info) { return std::string(oscilFormName(info.param)); });

// Tables holding NaN samples give NaN where the scalar loop does and its bits elsewhere. Which
// of two NaNs an addition passes on depends on the operand order the compiler picked, in the
// scalar loop as much as in the vector ones, so payloads are not compared.
TEST_P(OscilForms, GiveNaNWhereTheScalarLoopDoes) {
  if (!useOscilForm(GetParam())) GTEST_SKIP() << "this machine cannot run it";
  std::vector<float> samples = jagged(64);
  for (std::size_t i = 0; i < samples.size(); i += 3) {
    const uint32_t pattern = 0x7fc00000u | uint32_t(i);
    std::memcpy(&samples[i], &pattern, sizeof pattern);
  }
  const Case c{"NaN samples", samples, constant(0.37f), 1, 512, -1, 0, 1.0f};
  const Rendering scalar = renderCase(c, kScalarOscilForm);
  const Rendering fast = renderCase(c, GetParam());
  int nans = 0;
  for (std::size_t i = 0; i < scalar.out.size(); ++i) {
    if (std::isnan(scalar.out[i])) {
      ++nans;
      ASSERT_TRUE(std::isnan(fast.out[i])) << i;
    } else {
      ASSERT_EQ(bits(scalar.out[i]), bits(fast.out[i])) << i;
    }
  }
  EXPECT_GT(nans, 1000);
}

// The output may be the frequency buffer itself: the reads trail the steps, never the other way.
TEST_P(OscilForms, ComputeInPlace) {
  if (!useOscilForm(GetParam())) GTEST_SKIP() << "this machine cannot run it";
  const std::vector<float> table = jagged(2048);
  std::vector<std::vector<float>> heard;
  for (OscilForm k : {kScalarOscilForm, GetParam()}) {
    KernelChoice choice(k);
    OscilPhase phase;
    std::vector<float> buffer(512), all;
    for (int b = 0; b < 200; ++b) {
      for (int i = 0; i < 512; ++i)
        buffer[std::size_t(i)] = b % 2 ? 1234.5f : float(440 + 300 * wave(b * 512 + i, 110));
      oscilLinearBlock(
          OscilBlock{table.data(), 2048, 2048.0f / 44100, buffer.data(), buffer.data(), 512},
          phase);
      all.insert(all.end(), buffer.begin(), buffer.end());
    }
    heard.push_back(all);
  }
  EXPECT_EQ(std::memcmp(heard[0].data(), heard[1].data(), heard[0].size() * sizeof(float)), 0);
}

class OscilObjectKernels : public TableTest {};

// The object itself, with its table guard, loop input and rate, in every form.
TEST_F(OscilObjectKernels, PlayTheSameBlocksInEveryForm) {
  const std::vector<float> samples = jagged(2048);
  std::vector<std::vector<float>> heard;
  for (OscilForm k : oscilForms()) {
    KernelChoice choice(k);
    if (!choice.ok()) continue;
    Oscil o;
    o.setbuffersize(256);
    o.setsamplerate(48000);
    o.kin(table(samples), 0);
    o.kin(40, 1);  // forty loops, over within the run
    std::vector<float> signal(256 * 400);
    for (std::size_t i = 0; i < signal.size(); ++i)
      signal[i] = float(300 + 200 * std::sin(double(i) * 0.001));
    heard.push_back(render(o, 400, 0, &signal));
  }
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.back().back(), 0.0f);
  for (std::size_t k = 1; k < heard.size(); ++k)
    EXPECT_EQ(std::memcmp(heard[0].data(), heard[k].data(), heard[0].size() * sizeof(float)), 0)
        << k;
}

#if defined(__x86_64__)
// Every test that forces a form restores the one chosen at start.
TEST(OscilFormChoice, IsTheWidestFormTheMachineRuns) {
  ASSERT_FALSE(vectorTargets().empty());
  EXPECT_EQ(oscilForm(), vectorTargets().front());
  // The machine's instruction sets are all compiled in, up to AVX-512.
  std::vector<std::string> names;
  for (int64_t t : vectorTargets())
    names.push_back(vectorTargetName(t));
  if (__builtin_cpu_supports("avx2"))
    EXPECT_NE(std::find(names.begin(), names.end(), "AVX2"), names.end());
  if (__builtin_cpu_supports("avx512bw"))
    EXPECT_NE(std::find(names.begin(), names.end(), "AVX3"), names.end());
  // Each choice reaches the dispatched kernels: their vectors have the target's width.
  for (int64_t t : vectorTargets()) {
    ASSERT_TRUE(useVectorTarget(t));
    const std::string name = vectorTargetName(t);
    const int lanes = name == "SCALAR" ? 1 : name.starts_with("SS") ? 4 : name == "AVX2" ? 8 : 16;
    EXPECT_EQ(vectorFloatLanes(), lanes) << name;
  }
  useVectorTarget(0);
  EXPECT_EQ(vectorTarget(), vectorTargets().front());
}
#endif

}  // namespace
}  // namespace vek::test
