// tableread, tablewrite, tabledit and the ft readers and setters on real registered tables;
// tableread's linear read against Csound's tablei (raw index, wrap mode).
#include "objects/table_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "control_test_support.h"
#include "engine/audio_memory.h"
#include "engine/engine.h"
#include "host/object_library.h"
#include "oscillators_test_support.h"
#include "tables/table_generators.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/failure_text.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Objects take a table as a float reference on input 0, so the tests keep that float and use these
// helpers to get back to the table itself for inspection.
class TableAccess : public TableTest {
 protected:
  // The table behind a reference made by table().
  std::shared_ptr<Table> tableOf(float reference) { return tableRegistry().lookup(reference); }
  // Copies the samples while the guard is held, so the result stays valid after the table is
  // rewritten, rebuilt or resized. The tests rely on that when they compare a copy from before a
  // call with one taken after it. The shared_ptr is declared before the guard and so outlives it.
  std::vector<float> contents(float reference) {
    auto t = tableOf(reference);
    TableGuard guard(*t);
    return std::vector<float>(guard.data(), guard.data() + guard.size());
  }
};

// One block of an audio variant: inputs given per sample, the first output returned.
std::vector<float> block(PatchObject& o, std::vector<std::vector<float>> inputs) {
  // The first input sets the block length, so every further input must be at least as long.
  const int n = int(inputs[0].size());
  o.setbuffersize(n);
  // -777 marks samples that process() never wrote. Without it, a skipped sample would look like
  // the zero that several tests expect.
  std::vector<float> out(std::size_t(n), -777.0f);
  // These pointers lead into the by-value inputs, which live until the function returns.
  std::vector<float*> in;
  for (auto& v : inputs)
    in.push_back(v.data());
  // There is room for one output pointer only, so the object must have exactly one audio output.
  float* outs[] = {out.data()};
  o.process(in.data(), outs);
  return out;
}

// The windowed sinc exactly as written for tableread, in double precision.
double sincReference(const std::vector<float>& data, double x, int n) {
  const int64_t size = int64_t(data.size());
  // Truncation equals floor only for non-negative x, so callers must keep x at zero or above.
  const int64_t i = int64_t(x);
  const double f = x - double(i);
  // At a whole index d would be 0 for k = 0 and the sinc below would divide zero by zero, so the
  // stored sample is returned directly.
  if (f == 0) return data[std::size_t(i)];
  double sum = 0, norm = 0;
  for (int k = -n; k <= n; ++k) {
    const double d = k - f;
    const double w = 0.54 - 0.46 * std::cos(2 * M_PI * (d + n) / (2 * n + 1));
    const double s = std::sin(M_PI * d) * w / (M_PI * d);
    // The doubled modulo keeps the position in range even when the window is longer than the
    // table. With size 3 and i + k = -5, -5 % 3 is -2, adding 3 gives 1, and sample 1 is read.
    sum += data[std::size_t(((i + k) % size + size) % size)] * s;
    norm += s;
  }
  // Dividing by the sum of the weights gives a constant table back as the same constant; a table
  // of one sample therefore reads as that sample at any position.
  return sum / norm;
}

// The fourth sample has no right-hand neighbour, so it blends towards the first: 3.5 lies halfway
// between 30 and the wrapped 0 and gives 15, as 2.5 lies halfway between 20 and 30 and gives 25.
TEST_F(TableAccess, TableReadInterpolatesLinearlyAndWrapsAtTheEnd) {
  TableRead r;
  r.kin(table({0, 10, 20, 30}), 0);
  const struct {
    float x, expected;
  } cases[] = {{2.5f, 25}, {3.5f, 15}, {0, 0}, {1, 10}, {0.25f, 2.5f}};
  for (const auto& c : cases) {
    // kin() returns whether the input is hot, meaning that it makes the object send; the value
    // itself is collected by poll(), which also clears it.
    EXPECT_TRUE(r.kin(c.x, 1)) << c.x;
    EXPECT_FLOAT_EQ(*poll(r, 0), c.expected) << c.x;
    EXPECT_FALSE(poll(r, 0)) << "one index sends once";
  }
  EXPECT_EQ(failureText([&] { r.kin(-0.5f, 1); }),
            "tableread:: 2nd input: the index can't be negative (given: -0.5).");
  // The size itself is the first index refused: 3.5 was accepted above and 4 is not. NaN, tested
  // next, gets this upper-bound message rather than the negative one.
  EXPECT_EQ(failureText([&] { r.kin(4, 1); }),
            "tableread:: 2nd input: the index can't be bigger than size-1 (size=4, given=4).");
  EXPECT_EQ(failureText([&] { r.kin(kNaN, 1); }),
            "tableread:: 2nd input: the index can't be bigger than size-1 (size=4, given=nan).");
  TableRead unwired;
  EXPECT_FALSE(unwired.kin(1, 1)) << "without a table an index is not hot";
}

TEST_F(TableAccess, TableReadSincMatchesItsFormulaAlsoOnTablesShorterThanTheWindow) {
  // The fixed seed repeats the same tables and positions on each run, so a failure can be
  // reproduced.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> sample(-1, 1);
  for (int size = 1; size <= 12; ++size)
    for (int quality : {1, 2, 5, 9}) {
      std::vector<float> data(static_cast<std::size_t>(size), 0.0f);
      for (float& v : data)
        v = sample(random);
      TableRead r;
      r.setinterqual(quality);
      r.kin(table(data), 0);
      // The upper end stays a little below the size because tableread refuses an index equal to
      // it.
      std::uniform_real_distribution<float> position(0, float(size) - 1e-3f);
      for (int k = 0; k < 20; ++k) {
        const float x = position(random);
        ASSERT_TRUE(r.kin(x, 1));
        ASSERT_NEAR(*poll(r, 0), sincReference(data, x, quality), 2e-4)
            << "size " << size << " quality " << quality << " x " << x;
      }
    }
}

// Ports lists audio inputs, audio outputs, control inputs and control outputs, in that order.
TEST_F(TableAccess, TableReadAndWriteStepBetweenTheirVariants) {
  TableRead r;
  EXPECT_EQ(portsOf(r), (Ports{0, 0, 2, 1}));
  // Eight steps from one index: seven reach eight indexes, giving one table input plus eight index
  // inputs, and the last step must change nothing.
  for (int k = 2; k <= 9; ++k)
    talk(r, "_DWN");
  EXPECT_EQ(portsOf(r), (Ports{0, 0, 9, 8})) << "at most eight indexes";
  // Seven steps go back to a single index and the eighth switches to the audio variant, which
  // keeps only the table as a control input.
  for (int k = 0; k < 8; ++k)
    talk(r, "_UP");
  EXPECT_EQ(portsOf(r), (Ports{1, 1, 1, 0}));
  talk(r, "_UP");
  EXPECT_EQ(portsOf(r), (Ports{1, 1, 1, 0}));
  talk(r, "_DWN");
  EXPECT_EQ(portsOf(r), (Ports{0, 0, 2, 1}));

  TableWrite w;
  EXPECT_EQ(portsOf(w), (Ports{0, 0, 3, 1}));
  // tablewrite grows by index and value pairs. Three steps reach four pairs, so 1 + 4 * 2 = 9
  // inputs with one output for each pair, and the other two steps must change nothing.
  for (int k = 0; k < 5; ++k)
    talk(w, "_DWN");
  EXPECT_EQ(portsOf(w), (Ports{0, 0, 9, 4}));
  for (int k = 0; k < 4; ++k)
    talk(w, "_UP");
  EXPECT_EQ(portsOf(w), (Ports{2, 1, 1, 0}));
  talk(w, "_UP");
  EXPECT_EQ(portsOf(w), (Ports{2, 1, 1, 0}));
}

TEST_F(TableAccess, AudioTableReadGivesZeroOutsideTheTableForEveryIndex) {
  TableRead r;
  talk(r, "_UP");
  // Positions 2 to 8 lie outside a four-sample table; the first two and the last lie inside. The
  // loop below depends on this order.
  const std::vector<float> index = {2.5f, 3.5f, -0.5f, 4, kNaN, kInf, -kInf, 1e30f, -1e30f, 1};
  EXPECT_EQ(block(r, {index}), std::vector<float>(index.size(), 0.0f)) << "no table: silence";
  r.kin(table({0, 10, 20, 30}), 0);
  // Quality 0 is the linear read and 3 the sinc; both must give silence outside the table and the
  // stored sample at the whole index 1.
  for (int quality : {0, 3}) {
    r.setinterqual(quality);
    const std::vector<float> out = block(r, {index});
    for (std::size_t i = 2; i < 9; ++i)
      EXPECT_EQ(out[i], 0.0f) << index[i];
    EXPECT_EQ(out[9], 10.0f);
    // The halfway values 25 and 15 hold only for the linear read, as the sinc also weighs samples
    // further away.
    if (quality == 0) {
      EXPECT_FLOAT_EQ(out[0], 25);
      EXPECT_FLOAT_EQ(out[1], 15);
    }
  }
}

TEST_F(TableAccess, TableReadMatchesCsoundTableiWithRawIndexAndWrap) {
  if (!csoundPresent()) GTEST_SKIP() << "csound is not installed";
  // A 16-point sine read along a rising index; the index Csound used comes back on channel 2.
  const auto reference = runCsound(
      " aidx phasor 331\n aidx = aidx * 16\n a1 tablei aidx, 1, 0, 0, 1\n outch 1, a1, 2, aidx\n",
      2, 0.05, 1, "f1 0 16 10 1\n");
  ASSERT_EQ(reference.size(), 2u);
  const std::vector<float>& theirs = reference[0];
  const std::vector<float>& index = reference[1];
  // A render that is too short would let the comparison loop pass after checking little or
  // nothing.
  ASSERT_GE(index.size(), 2000u);
  std::vector<float> sine(16);
  for (int i = 0; i < 16; ++i)
    sine[std::size_t(i)] = float(std::sin(2 * M_PI * i / 16));
  TableRead r;
  talk(r, "_UP");
  r.kin(table(sine), 0);
  const std::vector<float> ours = block(r, {index});
  // Within 2e-6: the float table and the float index against Csound's doubles; a read off by one
  // sample or without the wrap differs by more than 0.1.
  for (std::size_t i = 0; i < ours.size(); ++i)
    ASSERT_NEAR(ours[i], theirs[i], 2e-6) << "sample " << i << " index " << index[i];
}

TEST_F(TableAccess, ControlTableWriteRoundsToTheNearestSampleAndRefusesOthers) {
  TableWrite w;
  const float t = table({0, 0, 0, 0, 0});
  w.kin(t, 0);
  const struct {
    float index;
    int written;  // -1: refused
  } cases[] = {{2.6f, 3},  {-0.4f, 0}, {-1.4f, 0}, {4.4f, 4},    {-1.6f, -1},
               {4.5f, -1}, {kNaN, -1}, {kInf, -1}, {-1e30f, -1}, {1e30f, -1}};
  // The value grows with each case, so a sample left from an earlier write can't pass for the new
  // one, and starting at 1 keeps it apart from the zeros in the table.
  float value = 1;
  for (const auto& c : cases) {
    const std::vector<float> before = contents(t);
    const uint32_t stamp = TableGuard(*tableOf(t))->changeStamp;
    // The index is only stored here. The value on input 2 is what checks it and writes, so a
    // refusal shows up there although the message concerns the first input.
    w.kin(c.index, 1);
    if (c.written < 0) {
      EXPECT_EQ(failureText([&] { w.kin(value, 2); }),
                "tablewrite:: 2nd input: the index (1st input) is negative or greater than the "
                "size of the table.")
          << c.index;
      EXPECT_EQ(contents(t), before) << c.index;
      EXPECT_FALSE(poll(w, 0));
    } else {
      EXPECT_TRUE(w.kin(value, 2)) << c.index;
      EXPECT_EQ(contents(t)[std::size_t(c.written)], value) << c.index;
      EXPECT_EQ(*poll(w, 0), value);
      EXPECT_NE(TableGuard(*tableOf(t))->changeStamp, stamp) << "a write renews the stamp";
    }
    value += 1;
  }
  TableWrite unwired;
  EXPECT_FALSE(unwired.kin(1, 2)) << "without a table nothing is written or sent";
}

TEST_F(TableAccess, AudioTableWriteWritesOnlyInsideTheTable) {
  TableWrite w;
  talk(w, "_UP");
  const float t = table({0, 0, 0, 0});
  w.kin(t, 0);
  const std::vector<float> index = {kNaN, kInf, -kInf, 1e30f, -1e30f, -1.6f, 3.6f, 2.6f, -0.4f};
  const std::vector<float> value = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A refused sample gives 0 at the output and a written one echoes its value. Here 3.6 rounds to
  // 4 and is refused, 2.6 puts 8 into sample 3, and -0.4 puts 9 into sample 0.
  const std::vector<float> out = block(w, {index, value});
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 8, 9}));
  EXPECT_EQ(contents(t), (std::vector<float>{9, 0, 0, 8}));
}

TEST_F(TableAccess, TableditRegeneratesAndKeepsTheTableOnFailure) {
  const float t = table({1, 2, 3});
  // tabledit changes the arguments of the definition a table was generated from, so the table
  // first gets one whose single argument is the size.
  regenerate(*tableOf(t), findGenerator("empty"), {{8, {}, {}}});
  TableEdit e;
  e.kin(t, 0);
  e.kin(0, 1);  // argument number 0: the size
  // Order matters: table, then argument number, then value. Without a trigger input, the value
  // rebuilds the table at once.
  e.kin(5, 2);
  EXPECT_EQ(contents(t).size(), 5u);
  EXPECT_EQ(failureText([&] { e.kin(-3, 2); }), "tabledit:: table:: empty: invalid size.");
  EXPECT_EQ(contents(t).size(), 5u);
  EXPECT_EQ(TableGuard(*tableOf(t))->params[0].value, 5) << "a failed rebuild keeps the definition";
  // With one argument only number 0 exists, so 1 and -1 fail on either side of it, and only once a
  // value arrives.
  e.kin(1, 1);
  EXPECT_EQ(failureText([&] { e.kin(5, 2); }),
            "tabledit:: input 2: the argument number (1) does not exist (only 1 exist).");
  e.kin(-1, 1);
  EXPECT_EQ(failureText([&] { e.kin(5, 2); }),
            "tabledit:: input 2: the argument number (-1) does not exist (only 1 exist).");
}

TEST_F(TableAccess, TableditNamesTheMissingArgumentOfAThreeParameterDefinition) {
  const float t = table({0});
  regenerate(*tableOf(t), findGenerator("data"), {{3, {}, {}}, {1, {}, {}}, {2, {}, {}}});
  TableEdit e;
  e.kin(t, 0);
  e.kin(5, 1);
  EXPECT_EQ(failureText([&] { e.kin(1, 2); }),
            "tabledit:: input 2: the argument number (5) does not exist (only 3 exist).");
}

TEST_F(TableAccess, TableditStepsThroughItsModesAndTriggers) {
  TableEdit e;
  // The count is read afresh at each call because every step may change it.
  auto inputs = [&] { return e.controlInCount; };
  EXPECT_EQ(inputs(), 3);
  // From three inputs: "_DWN" to triggered, then down grows, up shrinks back to three.
  const struct {
    const char* step;
    int inputs;
  } path[] = {{"_DWN", 4}, {"_DWN", 6}, {"_DWN", 8}, {"_DWN", 8}, {"_UP", 6}, {"_UP", 4},
              {"_UP", 3},  {"_DWN", 4}, {"_UP", 3},  {"_UP", 5},  {"_UP", 7}, {"_UP", 9},
              {"_UP", 9},  {"_DWN", 7}, {"_DWN", 5}, {"_DWN", 3}};
  for (const auto& p : path) {
    talk(e, p.step);
    EXPECT_EQ(inputs(), p.inputs) << p.step;
  }
  // Triggered: values only change the definition; the last input rebuilds.
  const float t = table({0});
  regenerate(*tableOf(t), findGenerator("empty"), {{8, {}, {}}});
  talk(e, "_DWN");  // four inputs, triggered
  e.kin(t, 0);
  e.kin(0, 1);
  e.kin(3, 2);
  // The new size 3 is only noted in the definition, so the eight samples are still there until
  // input 3 receives something; a 0 is enough to trigger.
  EXPECT_EQ(contents(t).size(), 8u);
  e.kin(0, 3);
  EXPECT_EQ(contents(t).size(), 3u);
}

TEST_F(TableAccess, TableditOfAConcatWhoseSourcesAreGoneRefusesAndKeepsTheTable) {
  const float source = table({1, 2, 3});
  const float t = table({0});
  std::vector<GeneratorParam> params(2);
  // The first argument keeps its default, with which concat takes the whole source; setting it to
  // 2 further down keeps only the first two samples.
  params[1].table = tableOf(source);
  regenerate(*tableOf(t), kConcatGenerator, params);
  EXPECT_EQ(contents(t), (std::vector<float>{1, 2, 3}));
  TableEdit e;
  e.kin(t, 0);
  e.kin(0, 1);
  e.kin(2, 2);
  EXPECT_EQ(contents(t), (std::vector<float>{1, 2}));
  // The registry identifies a table by the bits of its reference, hence the conversion. params is
  // still in scope here, yet the next rebuild finds no source, so being named in a definition does
  // not keep a deleted table usable.
  tableRegistry().remove(floatToBits(source));  // the source table is deleted
  EXPECT_EQ(failureText([&] { e.kin(0, 2); }),
            "tabledit:: table:: concat: no tables are given as argument.");
  EXPECT_EQ(contents(t), (std::vector<float>{1, 2}));
}

TEST_F(TableAccess, SettersCheckStoreAndSend) {
  const struct {
    TableField field;
    float value;
    const char* refusal;  // null: accepted
    float sent;
  } cases[] = {
      {TableField::loopStart, 10.5f, nullptr, 11},
      {TableField::loopStart, 16, nullptr, 16},
      {TableField::loopStart, 16.5f,
       "ftsetloop:: 2nd input: this value can't be bigger than the size of the table."},
      {TableField::loopStart, -1, "ftsetloop:: 2nd input: this value can't be negative."},
      {TableField::loopStart, kNaN, "ftsetloop:: 2nd input: this value must be a finite number."},
      {TableField::loopEnd, 2.4f, nullptr, 2},
      {TableField::loopEnd, 17,
       "ftsetend:: 2nd input: this value can't be bigger than the size of the table."},
      {TableField::loopEnd, -0.1f, "ftsetend:: 2nd input: this value can't be negative."},
      {TableField::baseFrequency, 440, nullptr, 440},
      {TableField::baseFrequency, 0, nullptr, 0},
      {TableField::baseFrequency, -2, "ftsetbase:: 2nd input: this value can't be negative."},
      {TableField::baseFrequency, kInf,
       "ftsetbase:: 2nd input: this value must be a finite number."},
      {TableField::baseFrequency, kNaN,
       "ftsetbase:: 2nd input: this value must be a finite number."},
      {TableField::sampleRate, 48000.9f, nullptr, 48000},
      {TableField::sampleRate, 1e20f, nullptr, 2147483647.0f},
      {TableField::sampleRate, 0, "ftsetsr:: 2nd input: this value can't be lower than zero."},
      {TableField::sampleRate, kNaN, "ftsetsr:: 2nd input: this value can't be lower than zero."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case gets a fresh table, so no field set by an earlier case can satisfy a later check.
    const float t = table(std::vector<float>(16, 0.0f));
    const uint32_t stamp = TableGuard(*tableOf(t))->changeStamp;
    TableFieldSetter s(c.field);
    if (c.refusal) {
      // The size check needs the table; every other check comes before the table check.
      const bool sizeCheck = std::string(c.refusal).find("bigger") != std::string::npos;
      TableFieldSetter unwired(c.field);
      // An empty text means that nothing was refused: without a table there is no size to compare
      // with, so that value is simply ignored.
      EXPECT_EQ(failureText([&] { unwired.kin(c.value, 1); }), sizeCheck ? "" : c.refusal);
      s.kin(t, 0);
      EXPECT_EQ(failureText([&] { s.kin(c.value, 1); }), c.refusal);
      EXPECT_FALSE(poll(s, 0));
      continue;
    }
    TableFieldSetter unwired(c.field);
    EXPECT_FALSE(unwired.kin(c.value, 1)) << "without a table the value is ignored";
    s.kin(t, 0);
    EXPECT_TRUE(s.kin(c.value, 1));
    EXPECT_EQ(*poll(s, 0), c.sent);
    TableGuard guard(*tableOf(t));
    // The field is read from the table itself, so a setter that sent the right value but stored
    // another would fail here.
    const float stored = c.field == TableField::loopStart       ? guard->loopStart
                         : c.field == TableField::loopEnd       ? guard->loopEnd
                         : c.field == TableField::baseFrequency ? guard->baseFrequency
                                                                : float(guard->sampleRate);
    EXPECT_EQ(stored, c.sent);
    EXPECT_EQ(guard->changeStamp, stamp) << "setters leave the change stamp";
  }
}

TEST_F(TableAccess, FtlenSendsTheSizeWhenTheTableChanges) {
  TableLength l;
  EXPECT_FALSE(poll(l, 0));
  const float t = table({1, 2, 3});
  l.kin(t, 0);
  EXPECT_EQ(*poll(l, 0), 3);
  EXPECT_FALSE(poll(l, 0)) << "the same stamp is not sent twice";
  EXPECT_TRUE(l.kin(1, 1));
  EXPECT_FALSE(poll(l, 0)) << "a trigger sends only a new stamp";
  TableWrite w;
  w.kin(t, 0);
  // The write leaves the size at 3. ftlen sends it again all the same, because it compares stamps
  // and not sizes.
  w.kin(1, 1);
  w.kin(9, 2);
  EXPECT_EQ(*poll(l, 0), 3) << "a write renews the stamp";
  // The table is rebuilt directly, with no message to ftlen; the next poll notices the new stamp
  // by itself.
  regenerate(*tableOf(t), findGenerator("empty"), {{7, {}, {}}});
  EXPECT_EQ(*poll(l, 0), 7);
}

TEST_F(TableAccess, SettersTellTheReadersOfTheSameTable) {
  Engine engine{builtInObjects()};
  const int reader = engine.createObject("ftloop");
  const int other = engine.createObject("ftloop");
  const int endReader = engine.createObject("ftloopend");
  const int setter = engine.createObject("ftsetloop");
  // The control thread stays out of the objects while the test asks them directly.
  engine.pauseBoth();
  const float t = table(std::vector<float>(32, 0.0f));
  // Same size and contents as the other table, so only the table's identity can tell the readers
  // apart.
  const float elsewhere = table(std::vector<float>(32, 0.0f));
  engine.object(reader)->kin(t, 0);
  engine.object(endReader)->kin(t, 0);
  engine.object(other)->kin(elsewhere, 0);
  engine.object(setter)->kin(t, 0);
  // Connecting a table sends nothing by itself; a reader waits for a setter or a trigger.
  EXPECT_FALSE(poll(*engine.object(reader)));
  engine.object(setter)->kin(7.6f, 1);
  EXPECT_EQ(poll(*engine.object(reader)), 8.0f);
  EXPECT_FALSE(poll(*engine.object(reader))) << "told once";
  EXPECT_FALSE(poll(*engine.object(other))) << "another table's reader is not told";
  EXPECT_FALSE(poll(*engine.object(endReader))) << "another field's reader is not told";
  EXPECT_TRUE(engine.object(endReader)->kin(0, 1));
  EXPECT_EQ(poll(*engine.object(endReader)), 0.0f) << "a trigger sends the field";
  engine.resumeBoth();

  // A reader the engine does not know (made outside it) is reported.
  TableFieldReader stray({engine, ObjectId(60000), "ftloop"}, TableField::loopStart);
  stray.kin(t, 0);
  engine.pauseBoth();
  // The stray reader is attached to the same table, so the setter tries to tell it through the
  // engine, which has no object under that id and fails.
  EXPECT_EQ(failureText([&] { engine.object(setter)->kin(3, 1); }),
            "pushKin():: object does not exist!");
  engine.resumeBoth();
}

// A setter driven from inside a block tells the readers of its table without a heap call, also
// when there are more readers than it tells at once; each reader then has the value to send.
TEST_F(TableAccess, ASetterOnTheAudioThreadTellsItsReadersWithoutAHeapCall) {
  Engine engine{builtInObjects()};
  // The test thread plays the audio thread itself, so the engine's own threads must not work on
  // these objects meanwhile.
  engine.detachThreads();
  const float t = table(std::vector<float>(32, 0.0f));
  std::vector<int> readers;
  for (int k = 0; k < 40; ++k) {
    readers.push_back(engine.createObject("ftloop"));
    engine.object(readers.back())->kin(t, 0);
  }
  const int setter = engine.createObject("ftsetloop");
  engine.object(setter)->kin(t, 0);
  {
    // Creating and wiring the objects stays outside this scope, so the count covers the setter's
    // call alone, including all 40 notifications.
    AudioThreadScope audio;
    AllocationCounter heap;
    EXPECT_TRUE(engine.object(setter)->kin(5, 1));
    EXPECT_EQ(heap.count(), 0u);
  }
  for (int r : readers)
    EXPECT_EQ(poll(*engine.object(r)), 5.0f) << r;
}

}  // namespace
}  // namespace vek::test
