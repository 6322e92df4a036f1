/*
 * Tests the adding and multiplying objects and the block function glideBlock beneath their gliding
 * operand. The object tests step an object to a variant with text commands, check its four port
 * counts, then feed it small blocks whose results floats hold exactly, so outputs are compared
 * with ==. The buffer size set on an object must match the length of the buffers handed to it,
 * since process gets pointers alone. The longer glide tests call glideBlock directly under each
 * vector target and compare it with a plain loop that adds one step per sample, rounding included.
 */
#include "objects/operators_binary.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/support/vector_targets.h"

namespace vek::operators {
namespace {

using binary::kPlus;
using binary::kTimes;

// Copies the command into a buffer of full text capacity, so conversate gets text it could write
// to instead of a literal. The result of conversate is passed on; a step with "_UP" is expected to
// give false.
bool send(PatchObject& object, const char* command) {
  char text[kObjectTextCapacity];
  std::strcpy(text, command);
  return object.conversate(text);
}

// The order is audio inputs, audio outputs, control inputs, control outputs; every expected array
// below relies on it.
std::array<int, 4> ports(const PatchObject& o) {
  return {o.audioInCount, o.audioOutCount, o.controlInCount, o.controlOutCount};
}

// Feeds one block through an object's audio variant.
struct Block {
  // Inputs start at zero. The output starts at -99, so a sample that process leaves unwritten
  // shows up in the comparison.
  explicit Block(int inputs, int n) : n(n), in(inputs, std::vector<float>(n)), out(n, -99.0f) {}
  void run(PatchObject& o) {
    // The pointers are gathered anew on each run, so a test may replace a whole input vector
    // between runs.
    std::vector<float*> ins;
    for (auto& v : in)
      ins.push_back(v.data());
    float* outs[1] = {out.data()};
    o.process(ins.data(), outs);
  }
  int n;
  std::vector<std::vector<float>> in;
  std::vector<float> out;
};

TEST(OperatorsSumming, OneUpMakesTheTwoInputAdderTheEngineSumsWith) {
  BinaryOperator<kPlus> plus;
  plus.setbuffersize(8);
  EXPECT_FALSE(send(plus, "_UP"));
  EXPECT_EQ(ports(plus), (std::array{2, 1, 0, 0}));
  Block b(2, 8);
  for (int i = 0; i < 8; ++i)
    b.in[0][i] = 0.5f * i, b.in[1][i] = 1.0f - i;
  b.run(plus);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(b.out[i], 0.5f * i + (1.0f - i)) << i;
}

TEST(OperatorsSumming, SumsInPlaceIntoEitherInput) {
  BinaryOperator<kPlus> plus;
  plus.setbuffersize(64);
  send(plus, "_UP");
  std::vector<float> x(64), y(64);
  for (int i = 0; i < 64; ++i)
    x[i] = float(i), y[i] = 1000.0f * i;
  // The first call writes over x, giving i + 1000i = 1001i. The second reads that new x as its
  // other input and writes over y, giving 1000i + 1001i = 2001i. Together they cover the output
  // sharing the first input's buffer, with the two buffers in either role.
  float* ins[2] = {x.data(), y.data()};
  float* outs[1] = {x.data()};
  plus.process(ins, outs);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(x[i], 1001.0f * i) << i;
  float* swapped[2] = {y.data(), x.data()};
  float* toY[1] = {y.data()};
  plus.process(swapped, toY);
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(y[i], 2001.0f * i) << i;
}

TEST(OperatorsVariants, PlusAndTimesStepThroughAllTheirVariants) {
  struct Step {
    const char* command;
    std::array<int, 4> ports;
  };
  // Each row holds the ports expected after its command, and state carries over from row to row,
  // so the order matters. The start variant {0, 0, 3, 1} is the lowest and nine inputs the
  // highest; a step past either end stays there. The "x" row shows that a text which is neither
  // command steps up too, here from four inputs to five.
  const Step steps[] = {
      {"_UP", {2, 1, 0, 0}},  {"_UP", {0, 0, 4, 0}},  {"_UP", {1, 1, 1, 0}},
      {"_UP", {3, 1, 0, 0}},  {"_UP", {4, 1, 0, 0}},  {"x", {5, 1, 0, 0}},
      {"_UP", {6, 1, 0, 0}},  {"_UP", {7, 1, 0, 0}},  {"_UP", {8, 1, 0, 0}},
      {"_UP", {9, 1, 0, 0}},  {"_UP", {9, 1, 0, 0}},  {"_DWN", {8, 1, 0, 0}},
      {"_DWN", {7, 1, 0, 0}}, {"_DWN", {6, 1, 0, 0}}, {"_DWN", {5, 1, 0, 0}},
      {"_DWN", {4, 1, 0, 0}}, {"_DWN", {3, 1, 0, 0}}, {"_DWN", {1, 1, 1, 0}},
      {"_DWN", {0, 0, 4, 0}}, {"_DWN", {2, 1, 0, 0}}, {"_DWN", {0, 0, 3, 1}},
      {"_DWN", {0, 0, 3, 1}},
  };
  BinaryOperator<kPlus> plus;
  BinaryOperator<kTimes> times;
  EXPECT_EQ(ports(plus), (std::array{0, 0, 3, 1}));
  for (const Step& s : steps) {
    send(plus, s.command);
    send(times, s.command);
    EXPECT_EQ(ports(plus), s.ports) << s.command;
    EXPECT_EQ(ports(times), s.ports) << s.command;
  }
}

TEST(OperatorsVariants, FourUpsGiveThreeInputsAndTenGiveNine) {
  BinaryOperator<kPlus> plus;
  for (int i = 0; i < 4; ++i)
    send(plus, "_UP");
  EXPECT_EQ(ports(plus), (std::array{3, 1, 0, 0}));
  for (int i = 0; i < 6; ++i)
    send(plus, "_UP");
  EXPECT_EQ(ports(plus), (std::array{9, 1, 0, 0}));
  send(plus, "_UP");
  EXPECT_EQ(ports(plus), (std::array{9, 1, 0, 0}));
}

TEST(OperatorsFold, SumsAndMultipliesEveryInputCount) {
  for (int k = 3; k <= 9; ++k) {
    BinaryOperator<kPlus> plus;
    BinaryOperator<kTimes> times;
    plus.setbuffersize(5);
    times.setbuffersize(5);
    // The two-input variant comes first, then two variants with control inputs, so k inputs take k
    // + 1 steps up for k from 3: four steps give three inputs.
    for (int s = 0; s < k + 1; ++s)
      send(plus, "_UP"), send(times, "_UP");
    ASSERT_EQ(plus.audioInCount, k);
    Block b(k, 5);
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < 5; ++i)
        b.in[j][i] = float(j + 1) * (i - 2) * 0.5f;
    // The inputs are small multiples of 0.5, so sums and products are exact and the order of
    // folding can't change them. With nine inputs the last sample's product is 9! = 362880, and
    // the one before it 9!/512 = 708.75.
    double sum[5] = {}, product[5] = {1, 1, 1, 1, 1};
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < k; ++j)
        sum[i] += b.in[j][i], product[i] *= b.in[j][i];
    b.run(plus);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(b.out[i], float(sum[i])) << k << " " << i;
    b.run(times);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(b.out[i], float(product[i])) << k << " " << i;
  }
}

TEST(OperatorsFold, GlidingOperandMovesOverOneBlockThenHolds) {
  BinaryOperator<kPlus> plus;
  plus.setbuffersize(4);
  for (int s = 0; s < 3; ++s)
    send(plus, "_UP");
  ASSERT_EQ(ports(plus), (std::array{1, 1, 1, 0}));
  Block b(1, 4);
  b.in[0] = {10, 20, 30, 40};
  b.run(plus);
  EXPECT_EQ(b.out, (std::vector<float>{10, 20, 30, 40}));
  // The new operand is approached over the next block: from 0 to 1 in 4 samples the step is 0.25,
  // and each sample uses the operand before the step is added, giving 0, 0.25, 0.5, 0.75. The full
  // 1 is first heard in the block after.
  EXPECT_FALSE(plus.kin(1.0f, 0));
  b.run(plus);
  EXPECT_EQ(b.out, (std::vector<float>{10, 20.25f, 30.5f, 40.75f}));
  b.run(plus);
  EXPECT_EQ(b.out, (std::vector<float>{11, 21, 31, 41}));

  BinaryOperator<kTimes> times;
  times.setbuffersize(4);
  for (int s = 0; s < 3; ++s)
    send(times, "_UP");
  // From 0 to 2 the factors are 0, 0.5, 1 and 1.5, so the first sample is silent and 40 becomes
  // 60.
  times.kin(2.0f, 0);
  b.run(times);
  EXPECT_EQ(b.out, (std::vector<float>{0, 10, 30, 60}));
  b.run(times);
  EXPECT_EQ(b.out, (std::vector<float>{20, 40, 60, 80}));
}

// The operand's additions, done ahead in parts, are the sample loop's chain of additions at
// every block size, in place as well as apart.
TEST(OperatorsFold, GlideIsTheSampleBySampleChainAtEveryBlockSize) {
  test::atEveryVectorTarget([&] {
    // Seeding inside the lambda gives each vector target the same inputs.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-100, 100);
    for (int n = 1; n <= 300; ++n) {
      const auto size = std::size_t(n);
      std::vector<float> in(size), out(size);
      for (float& x : in)
        x = value(random);
      const float current = value(random), target = value(random);
      std::vector<float> inPlace = in;
      // The return value is the target itself, not the chain's last sum, so rounding along the
      // block doesn't carry into the next one.
      EXPECT_EQ(glideBlock(Fold::product, in.data(), out.data(), n, current, target), target);
      glideBlock(Fold::sum, inPlace.data(), inPlace.data(), n, current, target);
      const float step = (target - current) / float(n);
      float g = current;
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(out[std::size_t(i)], in[std::size_t(i)] * g) << n << " " << i;
        ASSERT_EQ(inPlace[std::size_t(i)], in[std::size_t(i)] + g) << n << " " << i;
        g += step;
      }
    }
  });
}

// The glide's closed form is the chain of additions bit for bit wherever the chain goes:
// across zero and powers of two, through subnormals, at ties and at infinities and NaN.
TEST(OperatorsFold, GlideIsTheChainOfAdditionsOverGeneratedStarts) {
  test::atEveryVectorTarget([&] {
    std::mt19937 random(11);
    auto anyFloat = [&] {
      // Narrowing to 32 bits first matters because the generator's result type may be wider than a
      // float, which bit_cast would reject.
      const uint32_t bits = random();
      return std::bit_cast<float>(bits);
    };
    auto scaled = [&](float magnitude) {
      return std::uniform_real_distribution<float>(-magnitude, magnitude)(random);
    };
    const float picked[][2] = {
        {0, 1.0f / 512}, {1, 1.5f * 0x1p-24f}, {1, 0x1p-25f},
        {-1e-3f, 1e-5f}, {0x1p-140f, 0},       {0x1p-149f, -0x1p-149f},
        {0, -0.0f},      {3e38f, 1e37f},       {1, INFINITY},
        {1, NAN},        {-0.0f, 0x1p-149f},   {0.75f, 0x1p-26f * 3},
    };
    // A glide from g by `step` a sample over `count` samples: to g + count * step, rounded as
    // the block's own step is, which the chain gets to reproduce.
    auto check = [&](float g, float step, int count) {
      // The target is rounded, so the step is derived again from it. From 1 with step 2^-25 and
      // count 1, the target rounds back to 1 and the glide stands still.
      const float target = g + step * float(count);
      // An operand that is already at its target (-0 at 0 too, under flush-to-zero) stays.
      const float blockStep = g == target ? 0.0f : (target - g) / float(count);
      std::vector<float> in(static_cast<std::size_t>(count)), out(in.size());
      for (float& x : in)
        x = scaled(4);
      glideBlock(Fold::product, in.data(), out.data(), count, g, target);
      float chain = g;
      // At its target the chain holds g instead of adding a zero step, because -0 + 0 is +0. Bits
      // are compared since == would take those two as equal and NaN as unequal to itself.
      for (std::size_t k = 0; k < in.size(); ++k, chain = g == target ? g : chain + blockStep)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[k]), std::bit_cast<uint32_t>(in[k] * chain))
            << g << " to " << target << " at " << k;
    };
    for (auto [g, step] : picked)
      for (int count : {1, 7, 64, 512})
        check(g, step, count);
    for (int trial = 0; trial < 20000; ++trial) {
      const int count = 1 + int(random() % 600);
      const float magnitude = std::ldexp(1.0f, int(random() % 60) - 30);
      switch (trial % 3) {
        case 0:  // small steps from anywhere near
          check(scaled(magnitude), scaled(magnitude) * 1e-3f, count);
          break;
        case 1:  // steps that cross zero or powers of two within the part
          check(scaled(magnitude), scaled(magnitude) * 0.1f, count);
          break;
        default:  // any bits at all
          check(anyFloat(), anyFloat(), count);
      }
    }
  });
}

// Where a block's chain is taken whole from its first two sums, the riskiest starts: a few
// spacings off a power of two, moving by a whole or half number of spacings (ties) or a little
// more, towards the power of two as well as away, where the last sums could round into the
// finer grid below it.
TEST(OperatorsFold, GlideIsTheChainNearPowersOfTwoAndAtTies) {
  test::atEveryVectorTarget([&] {
    std::mt19937 random(13);
    // With every input at 1, the product is the operand itself, so the output can be compared with
    // the chain directly. The 256 samples cover the largest count, 247.
    std::vector<float> in(256, 1.0f), out(in.size());
    for (int trial = 0; trial < 200000; ++trial) {
      const int exponent = int(random() % 60) - 30;
      const float power = std::ldexp(1.0f, exponent), spacing = std::ldexp(1.0f, exponent - 23);
      // Neighbouring floats have neighbouring bit patterns, so this lands between 32 below and 31
      // above the power of two; below it the floats lie half as far apart.
      float g = std::bit_cast<float>(uint32_t(std::bit_cast<uint32_t>(power) + random() % 64 - 32));
      if (random() % 2) g = -g;
      // Multiples of a half from -4.5 to 4.5. From g = 1 with half a spacing and count 8, the
      // target is four spacings up, yet each sum is a tie that rounds to even, back to 1. The
      // chain never moves, so g + k * step would be wrong.
      const float halves = 0.5f * float(int(random() % 19) - 9);
      const float extra = random() % 4 == 0 ? std::ldexp(1.0f, -int(random() % 10)) : 0.0f;
      const float step = (halves + extra) * spacing;
      const int count = 8 + int(random() % 240);
      const float target = g + step * float(count);
      if (g == target) continue;
      glideBlock(Fold::product, in.data(), out.data(), count, g, target);
      const float blockStep = (target - g) / float(count);
      float chain = g;
      for (int k = 0; k < count; ++k, chain += blockStep)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[std::size_t(k)]), std::bit_cast<uint32_t>(chain))
            << g << " to " << target << " at " << k;
    }
  });
}

TEST(OperatorsFold, EnteringTheGlideVariantRestartsTheOperandAtZero) {
  BinaryOperator<kPlus> plus;
  plus.setbuffersize(2);
  for (int s = 0; s < 3; ++s)
    send(plus, "_UP");
  // The operand glides to 5 in the next block. Leaving the variant and coming back must drop both
  // its current value and its target: a kept value would give 5, 5 on the zero input, and a kept
  // target alone 0, 2.5.
  plus.kin(5.0f, 0);
  Block b(1, 2);
  b.run(plus);
  send(plus, "_UP");
  send(plus, "_DWN");
  b.run(plus);
  EXPECT_EQ(b.out, (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace vek::operators
