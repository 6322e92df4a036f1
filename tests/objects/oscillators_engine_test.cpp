// The oscillators inside a real engine, and their block loops under the allocation counter.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine.h"
#include "host/object_library.h"
#include "objects/oscil_kernels.h"
#include "objects/oscillators.h"
#include "objects/table_oscillators.h"
#include "oscillators_test_support.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

void say(PatchObject& o, const char* text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text);
  o.conversate(buffer);
}

TEST(OscillatorsInEngine, ATableWiredToOscilPlaysAtTheEnginesQuality) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  engine.setbuffersize(64);
  ObjectId frequency, probe;
  test::addObject<test::ConstantSource>(engine, frequency, 44100.0f / 4 * 1.5f);
  auto& heard = test::addObject<test::Probe>(engine, probe);
  const ObjectId table = engine.createObject("table");
  say(*engine.object(table), "data 4 1 2 3 4");
  const ObjectId oscil = engine.createObject("oscil");
  engine.newWire(table, 40, oscil, 20);
  engine.runControlCycle();  // the table's reference travels along the wire
  engine.newWire(frequency, 30, oscil, 10);
  engine.newWire(oscil, 30, probe, 10);
  engine.computeBlock();
  EXPECT_EQ(heard.first[0], 2.5f);  // 1.5 samples on: halfway between 2 and 3
  engine.setinterqual(2);
  engine.computeBlock();
  InterpolatedRead sinc;
  sinc.setQuality(2);
  const float data[] = {1, 2, 3, 4};
  EXPECT_FLOAT_EQ(heard.first[0], sinc(data, 4, std::fmod(65 * 1.5f, 4.0f)));
}

// A frequency marked constant (a settled one-input adder with nothing wired into it) is taken
// from its mark, also where only the sample-by-sample loops compute the block, which need the
// samples written out first: the oscil plays as one fed the same frequency as samples.
TEST(OscillatorsInEngine, AFrequencyMarkedConstantPlaysAsTheSameFrequencyInSamples) {
  struct Case {
    const char* table;
    float frequency;
    int quality;
  };
  const Case cases[] = {
      {"harm 2048 1", 440, 0},   {"harm 2048 1", 2650, 0},
      {"harm 2048 1", -3000, 0}, {"data 16 1 5 2 8 3 9 4 7 6 0 2 4 6 8 1 3", 15000, 0},
      {"harm 2048 1", 440, 2},   {"data 1 0.5", 440, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " at " + std::to_string(c.frequency) + " Hz, quality " +
                 std::to_string(c.quality));
    Engine engine{builtInObjects()};
    engine.detachThreads();
    engine.setbuffersize(64);
    engine.setinterqual(c.quality);
    const ObjectId table = engine.createObject("table");
    say(*engine.object(table), c.table);
    const ObjectId marked = engine.createObject("oscil"), plain = engine.createObject("oscil");
    for (ObjectId o : {marked, plain})
      engine.newWire(table, 40, o, 20);
    engine.runControlCycle();
    const ObjectId adder = engine.createObject("+");
    for (int step = 0; step < 3; ++step)
      say(*engine.object(adder), "_UP");
    engine.object(adder)->kin(c.frequency, 0);
    ObjectId samples, recorder;
    test::addObject<test::ConstantSource>(engine, samples, c.frequency);
    auto& heard = test::addObject<test::Recorder>(engine, recorder, 2);
    engine.newWire(adder, 30, marked, 10);
    engine.newWire(samples, 30, plain, 10);
    engine.newWire(marked, 30, recorder, 10);
    engine.newWire(plain, 30, recorder, 11);
    engine.computeBlock();  // the adder glides to its value over the first block
    engine.object(marked)->reset();
    engine.object(plain)->reset();
    for (int block = 0; block < 40; ++block) {
      engine.computeBlock();
      ASSERT_EQ(heard.samples[0], heard.samples[1]) << "block " << block;
    }
  }
}

class OscillatorLoops : public TableTest {};

TEST_F(OscillatorLoops, ComputeBlocksWithoutAllocating) {
  std::vector<float> samples(1000);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = float(i % 17) / 17;
  Oscil oscil;
  LOscil loscil;
  DOscil doscil;
  Sinus sinus;
  Buzz buzz;
  Pluck pluck;
  APhasor aphasor;
  PatchObject* objects[] = {&oscil, &loscil, &doscil, &sinus, &buzz, &pluck, &aphasor};
  for (PatchObject* o : objects)
    o->setbuffersize(256);
  oscil.kin(table(samples), 0);
  loscil.kin(table(TableFixture{samples, 44100, 100, 900, 220}), 0);
  doscil.kin(table(TableFixture{samples, 22050}), 0);
  doscil.kin(1, 1);
  buzz.kin(0, 0);  // automatic harmonics: computed inside the first block
  pluck.kin(300, 0);
  pluck.kin(table(samples), 1);
  pluck.kin(7, 3);  // a smoothing pass every 7 samples
  std::vector<float> in(256, 440.0f), out(256);
  float* ins[] = {in.data()};
  float* outs[] = {out.data()};
  for (int quality : {0, 2}) {
    for (PatchObject* o : objects)
      o->setinterqual(quality);
    test::AllocationCounter counter;
    for (int b = 0; b < 50; ++b)
      for (PatchObject* o : objects)
        o->process(ins, outs);
    EXPECT_EQ(counter.count(), 0u) << quality;
  }
  // oscil's linear loop in each of its forms, with steady, varying and slow frequencies.
  const OscilForm chosen = oscilForm();
  oscil.setinterqual(0);
  for (OscilForm k : oscilForms()) {
    if (!useOscilForm(k)) continue;
    test::AllocationCounter counter;
    for (int b = 0; b < 60; ++b) {
      for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = b < 20 ? 440.0f : b < 40 ? 440.0f + float(i) : 3.0f;
      oscil.process(ins, outs);
    }
    EXPECT_EQ(counter.count(), 0u) << oscilFormName(k);
  }
  useOscilForm(chosen);
}

}  // namespace
}  // namespace vek::test
