#include "objects/routing.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "engine/failure.h"
#include "tests/objects/control_test_support.h"

namespace vek::test {
namespace {

using test::poll;
using test::pollAll;
using test::Ports;
using test::portsOf;
using test::talk;
using Sent = std::vector<std::optional<float>>;
constexpr auto kNone = std::nullopt;

void step(PatchObject& object, std::string_view text, int times = 1) {
  for (int i = 0; i < times; ++i)
    talk(object, text);
}

// The variant line of switch, gate and order: from control with 2 ports, "_UP" adds control
// ports up to 9; "_DWN" goes to audio with 2 and adds audio ports up to 9.
TEST(RoutingVariantTest, StepsWalkTheLine) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<PatchObject>()> make;
    Ports control2, control9, audio2, audio9;
  } cases[] = {
      {"switch",
       [] { return std::make_unique<Switch>(); },
       {0, 0, 2, 2},
       {0, 0, 2, 9},
       {1, 2, 1, 0},
       {1, 9, 1, 0}},
      {"order",
       [] { return std::make_unique<Order>(); },
       {0, 0, 1, 2},
       {0, 0, 1, 9},
       {1, 2, 0, 0},
       {1, 9, 0, 0}},
      {"gate",
       [] { return std::make_unique<Gate>(); },
       {0, 0, 2, 1},
       {0, 0, 9, 1},
       {2, 1, 1, 0},
       {9, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = c.make();
    EXPECT_EQ(portsOf(*o), c.control2);
    step(*o, "_UP", 7);
    EXPECT_EQ(portsOf(*o), c.control9);
    step(*o, "_UP");
    EXPECT_EQ(portsOf(*o), c.control9) << "at most 9";
    step(*o, "_DWN", 8);
    EXPECT_EQ(portsOf(*o), c.audio2);
    step(*o, "_DWN", 7);
    EXPECT_EQ(portsOf(*o), c.audio9);
    step(*o, "_DWN");
    EXPECT_EQ(portsOf(*o), c.audio9) << "at most 9";
    step(*o, "_UP", 8);
    EXPECT_EQ(portsOf(*o), c.control2);
  }
}

// --- switch ----------------------------------------------------------------------------------

Sent route(Switch& s, float selector, float value) {
  EXPECT_FALSE(s.kin(selector, 0)) << "the selector is cold";
  EXPECT_TRUE(s.kin(value, 1));
  return pollAll(s);
}

TEST(SwitchTest, RoutesToMatchingOutputsElseTheDefault) {
  struct Case {
    int outputs;
    const char* values;  // nullptr: the creation values 0 to 7
    float selector;
    Sent sent;
  } cases[] = {
      {3, nullptr, 1, {kNone, 9.0f, kNone}},
      {3, nullptr, 0, {9.0f, kNone, kNone}},
      {3, nullptr, 2, {kNone, kNone, 9.0f}},  // the default has no switch value of its own
      {3, nullptr, 5, {kNone, kNone, 9.0f}},
      {3, "4,4", 4, {9.0f, 9.0f, kNone}},  // every match sends, the default does not
      {3, "4", 1, {kNone, 9.0f, kNone}},   // values beyond the list keep theirs
      {3, "", 1, {kNone, 9.0f, kNone}},
      {2, "x 3", 0, {9.0f, kNone}},  // non-numbers read as 0
      {9, nullptr, 7, {kNone, kNone, kNone, kNone, kNone, kNone, kNone, 9.0f, kNone}},
      {9, nullptr, 8, {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, 9.0f}},
      {2, nullptr, std::nanf(""), {kNone, 9.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.outputs << " outputs, selector " << c.selector);
    Switch s;
    step(s, "_UP", c.outputs - 2);
    if (c.values) talk(s, c.values);
    EXPECT_EQ(route(s, c.selector, 9), c.sent);
  }
}

TEST(SwitchTest, EveryValueIsRoutedAnew) {
  Switch s;
  EXPECT_EQ(route(s, 0, 1), (Sent{1.0f, kNone}));
  EXPECT_EQ(route(s, 5, 2), (Sent{kNone, 2.0f}));
  EXPECT_EQ(route(s, 0, 3), (Sent{3.0f, kNone}));
}

TEST(RoutingValuesTest, TooManyValuesAreRefusedWhole) {
  struct Case {
    std::function<std::unique_ptr<PatchObject>()> make;
    const char* list;
    const char* error;
  } cases[] = {
      {[] { return std::make_unique<Switch>(); }, "1,2,3,4,5,6,7,8,9",
       "switch: can't have more than 8 switch value's."},
      {[] { return std::make_unique<Gate>(); }, "1 2 3 4 5 6 7 8 9 10",
       "gate: can't have more than 9 switch value's."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto o = c.make();
    try {
      talk(*o, c.list);
      ADD_FAILURE() << "no error";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.text(), c.error);
    }
  }
  // The values are kept: selector 1 still matches switch value 2 only.
  Switch s;
  EXPECT_THROW(talk(s, "1,2,3,4,5,6,7,8,9"), Failure);
  EXPECT_EQ(route(s, 1, 9), (Sent{kNone, 9.0f}));
  Gate g;
  EXPECT_NO_THROW(talk(g, "1 2 3 4 5 6 7 8 9"));
}

// One audio block through an audio variant; `inPlace` makes output 1 share input 1's buffer.
struct Block {
  static constexpr int kSize = 8;
  std::array<std::array<float, kSize>, 9> ins{};
  std::array<std::array<float, kSize>, 9> outs{};
  float* in[9];
  float* out[9];

  explicit Block(bool inPlace = false) {
    for (int i = 0; i < 9; ++i) {
      ins[i].fill(float(i + 1));  // input k carries the value k
      outs[i].fill(-99);          // stale samples every output must overwrite
      in[i] = ins[i].data();
      out[i] = outs[i].data();
    }
    if (inPlace) out[0] = in[0];
  }
  // The value each output carries, or NaN when its samples differ.
  std::vector<float> run(PatchObject& o, int outputs) {
    o.setbuffersize(kSize);
    o.process(in, out);
    std::vector<float> levels;
    for (int k = 0; k < outputs; ++k) {
      float v = out[k][0];
      for (int i = 1; i < kSize; ++i)
        if (out[k][i] != v) v = std::nanf("");
      levels.push_back(v);
    }
    return levels;
  }
};

TEST(SwitchTest, AudioVariantCopiesToTheHighestMatch) {
  struct Case {
    int outputs;
    const char* values;
    float selector;
    bool inPlace;
    std::vector<float> levels;
  } cases[] = {
      {2, nullptr, 0, false, {1, 0}},
      {2, nullptr, 1, false, {0, 1}},     // the highest output has its own switch value here
      {2, nullptr, 6, false, {0, 1}},     // no match: the highest output
      {3, "2,2,2", 2, false, {0, 0, 1}},  // the highest match wins
      {3, "2,2,0", 2, true, {0, 1, 0}},   // shared buffer: copied before it is silenced
      {9, nullptr, 8, false, {0, 0, 0, 0, 0, 0, 0, 0, 1}},  // the 9th has no value: default
      {9, nullptr, 7, false, {0, 0, 0, 0, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.outputs << " outputs, selector " << c.selector);
    Switch s;
    step(s, "_DWN", 1 + c.outputs - 2);
    ASSERT_EQ(s.audioOutCount, c.outputs);
    if (c.values) talk(s, c.values);
    EXPECT_FALSE(s.kin(c.selector, 0));
    Block block(c.inPlace);
    EXPECT_EQ(block.run(s, c.outputs), c.levels);
  }
}

TEST(SwitchTest, AudioVariantFollowsNewValues) {
  Switch s;
  step(s, "_DWN");
  s.kin(3, 0);
  Block block;
  EXPECT_EQ(block.run(s, 2), (std::vector<float>{0, 1}));
  talk(s, "3");
  EXPECT_EQ(block.run(s, 2), (std::vector<float>{1, 0}));
}

// --- gate ------------------------------------------------------------------------------------

TEST(GateTest, SelectorOpensOneInput) {
  struct Case {
    int inputs;
    const char* values;
    float selector;
    int passing;  // the input position (from 1) that passes, 0 for none
  } cases[] = {
      {3, nullptr, 0, 0},  // a match at position 0 closes the gate
      {3, nullptr, 2, 3},  {3, nullptr, 1, 2},
      {3, nullptr, 42, 0}, {3, nullptr, 5, 0},  // beyond the inputs
      {3, "7,5", 5, 2},    {3, "5,5", 5, 0},    // the first match counts
      {9, nullptr, 8, 9},  {3, nullptr, std::nanf(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inputs << " inputs, selector " << c.selector);
    Gate g;
    step(g, "_UP", c.inputs - 2);
    if (c.values) talk(g, c.values);
    EXPECT_FALSE(g.kin(c.selector, 0));
    for (int port = 1; port < 9; ++port) {
      bool passes = port + 1 == c.passing;
      EXPECT_EQ(g.kin(float(port * 10), port), passes) << "input " << port + 1;
      if (passes) EXPECT_EQ(poll(g), float(port * 10));
    }
  }
}

TEST(GateTest, OutputRepeatsTheLastPassedValue) {
  Gate g;
  EXPECT_EQ(poll(g), 0.0f);
  g.kin(1, 0);
  g.kin(4, 1);
  g.kin(0, 0);
  EXPECT_FALSE(g.kin(5, 1));
  EXPECT_EQ(poll(g), 4.0f);
}

TEST(GateTest, AudioVariantCopiesTheSelectedInput) {
  struct Case {
    int inputs;
    std::optional<float> selector;
    bool inPlace;
    float level;
  } cases[] = {
      {2, std::nullopt, false, 0},  // closed until a selector arrives
      {2, 0, false, 1},
      {2, 1, false, 2},
      {2, 1, true, 2},
      {2, 0, true, 1},
      {2, 2, false, 0},  // beyond the last audio input
      {2, 9, false, 0},
      {9, 8, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inputs << " inputs, selector " << c.selector.value_or(-1));
    Gate g;
    step(g, "_DWN", 1 + c.inputs - 2);
    ASSERT_EQ(g.audioInCount, c.inputs);
    if (c.selector) g.kin(*c.selector, 0);
    Block block(c.inPlace);
    EXPECT_EQ(block.run(g, 1), std::vector<float>{c.level});
  }
}

// --- order -----------------------------------------------------------------------------------

TEST(OrderTest, SendsOnEveryOutput) {
  Order o;
  step(o, "_UP", 2);
  EXPECT_TRUE(o.kin(6, 0));
  EXPECT_EQ(pollAll(o), (Sent{6.0f, 6.0f, 6.0f, 6.0f}));
  EXPECT_FALSE(o.kin(7, 1));
}

TEST(OrderTest, AudioVariantCopiesToEveryOutput) {
  for (bool inPlace : {false, true}) {
    Order o;
    step(o, "_DWN", 2);
    Block block(inPlace);
    EXPECT_EQ(block.run(o, 3), (std::vector<float>{1, 1, 1}));
  }
}

// --- float -----------------------------------------------------------------------------------

TEST(FloatTest, TriggerSendsTheStoredValueOnItsOutputOnce) {
  FloatHold f;
  step(f, "_UP");
  ASSERT_EQ(portsOf(f), (Ports{0, 0, 3, 2}));
  EXPECT_FALSE(f.kin(4, 0));
  EXPECT_EQ(pollAll(f), (Sent{kNone, kNone}));
  EXPECT_TRUE(f.kin(123, 2));
  EXPECT_EQ(pollAll(f), (Sent{kNone, 4.0f}));
  EXPECT_EQ(pollAll(f), (Sent{kNone, kNone}));
  EXPECT_FALSE(f.kin(1, 3)) << "no such input";
  EXPECT_FALSE(f.kin(1, -1));
}

TEST(FloatTest, StepsKeepTwoToNineInputs) {
  FloatHold f;
  EXPECT_EQ(portsOf(f), (Ports{0, 0, 2, 1}));
  step(f, "_DWN");
  EXPECT_EQ(portsOf(f), (Ports{0, 0, 2, 1}));
  step(f, "_UP", 10);
  EXPECT_EQ(portsOf(f), (Ports{0, 0, 9, 8}));
  f.kin(2, 0);
  f.kin(0, 8);  // marks output 8, then the output goes away and comes back
  step(f, "_DWN");
  step(f, "_UP");
  EXPECT_EQ(poll(f, 7), std::nullopt);
  talk(f, "5");  // texts other than the steps change nothing
  EXPECT_EQ(portsOf(f), (Ports{0, 0, 9, 8}));
}

}  // namespace
}  // namespace vek::test
