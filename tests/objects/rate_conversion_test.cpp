// downsamp, decimate, k-rate, audioControl, controlAudio and upsamp: exact cases of their
// formulas, and audio-rate values travelling through a real engine.
#include "objects/rate_conversion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "objects/comb_filters.h"
#include "objects/delays.h"
#include "host/object_library.h"
#include "tables/table_registry.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

// An audio source whose sample i of block b is b * stride + i + 0.25.
class CountingSource : public ObjectBase {
 public:
  explicit CountingSource(int stride = 1000) : stride_(stride) { setPorts(0, 1, 0, 0); }
  bool isAudioSource() override { return true; }
  void process(float**, float** out) override {
    for (int i = 0; i < blockSize; ++i)
      out[0][i] = float(blocks * stride_ + i) + 0.25f;
    ++blocks;
  }
  int blocks = 0;

 private:
  int stride_;
};

// Keeps every block of its input.
class BlockRecorder : public ObjectBase {
 public:
  BlockRecorder() { setPorts(1, 0, 0, 0); }
  void process(float** in, float**) override { blocks.emplace_back(in[0], in[0] + blockSize); }
  std::vector<std::vector<float>> blocks;
};

class RateConversion : public ::testing::Test {
 protected:
  RateConversion() {
    engine_.detachThreads();
    engine_.setbuffersize(kBlock);
  }
  ~RateConversion() override {
    for (TableHandle h : handles_)
      tableRegistry().remove(h);
  }
  float table(const std::vector<float>& values) {
    auto t = std::make_shared<Table>();
    TableContents contents;
    contents.size = int32_t(values.size());
    if (!values.empty()) {
      contents.data = std::make_unique<float[]>(values.size());
      std::copy(values.begin(), values.end(), contents.data.get());
    }
    t->install(std::move(contents));
    handles_.push_back(tableRegistry().add(t));
    return TableRegistry::asValue(handles_.back());
  }
  // An engine-made object whose control output 0 goes to a relay that records it.
  PatchObject& make(const char* name, ControlRelay*& sent, ObjectId* id = nullptr) {
    const ObjectId made = engine_.createObject(name);
    ObjectId relay;
    sent = &addObject<ControlRelay>(engine_, relay, 1, 0, false);
    engine_.newWire(made, 40, relay, 20);
    if (id) *id = made;
    return *engine_.object(made);
  }
  void run(PatchObject& o, std::vector<float> block) {
    float* ins[] = {block.data()};
    o.process(ins, nullptr);
    engine_.release(EngineThread::Audio);
  }
  static std::vector<float> sentValues(const ControlRelay& r) {
    std::vector<float> v;
    for (const auto& a : r.arrivals)
      v.push_back(a.value);
    return v;
  }

  static constexpr int kBlock = 64;
  Engine engine_{builtInObjects()};
  std::vector<TableHandle> handles_;
};

std::vector<float> rateBlock(int n, float first, float step) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[std::size_t(i)] = first + step * float(i);
  return v;
}

TEST_F(RateConversion, BlockValuesAreTheMeanTheWindowedSumTheFirstSampleOrATick) {
  ControlRelay *mean, *first, *tick;
  PatchObject& downsamp = make("downsamp", mean);
  PatchObject& decimate = make("decimate", first);
  PatchObject& krate = make("k-rate", tick);
  const std::vector<float> x = rateBlock(kBlock, 1, 2);  // 1, 3, 5, ...: mean 64
  for (PatchObject* o : {&downsamp, &decimate, &krate})
    run(*o, x);
  // The window 0, 1, 2, ...: sum over n of (1 + 2n) n = 2 * 63 * 64 * 127 / 6 + 63 * 64 / 2.
  downsamp.kin(table(rateBlock(kBlock + 3, 0, 1)), 0);
  run(downsamp, x);
  downsamp.kin(0, 0);
  downsamp.kin(table(rateBlock(kBlock - 1, 0, 1)), 0);  // shorter than the block: nothing
  run(downsamp, x);
  run(decimate, rateBlock(kBlock, -7.5f, 1));
  run(krate, x);
  EXPECT_EQ(sentValues(*mean), (std::vector<float>{64, 2 * 63 * 64 * 127 / 6 + 63 * 32}));
  EXPECT_EQ(sentValues(*first), (std::vector<float>{1, -7.5f}));
  EXPECT_EQ(sentValues(*tick), (std::vector<float>{0, 0}));
  EXPECT_EQ(failureText([&] { downsamp.kin(1.5f, 0); }),
            "downsamp:: 1st input: this signal is not a table. Please remove this input-wire.");
}

// Every sample of a block arrives as a control value in order; a float downstream holds the last.
TEST_F(RateConversion, AudioControlSendsEverySampleThroughTheEngine) {
  ObjectId source, control;
  addObject<CountingSource>(engine_, source);
  ControlRelay* sent = nullptr;
  make("audioControl", sent, &control);
  const ObjectId hold = engine_.createObject("float");
  engine_.newWire(source, 30, control, 10);
  engine_.newWire(control, 40, hold, 20);
  engine_.computeBlock();
  engine_.computeBlock();
  std::vector<float> expected;
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < kBlock; ++i)
      expected.push_back(float(b * 1000 + i) + 0.25f);
  EXPECT_EQ(sentValues(*sent), expected);
  PatchObject& f = *engine_.object(hold);
  f.kin(0, 1);
  float held = NAN;
  ASSERT_TRUE(f.kout(&held, 0));
  EXPECT_EQ(held, 1063.25f);
}

// audioControl into controlAudio: each block comes out again, one block later.
TEST_F(RateConversion, ControlAudioRebuildsABlockFromItsValues) {
  ObjectId source, control, recorder;
  addObject<CountingSource>(engine_, source);
  auto& heard = addObject<BlockRecorder>(engine_, recorder);
  const ObjectId toControl = engine_.createObject("audioControl");
  control = engine_.createObject("controlAudio");
  engine_.newWire(source, 30, toControl, 10);
  engine_.newWire(toControl, 40, control, 20);
  engine_.newWire(control, 30, recorder, 10);
  for (int b = 0; b < 4; ++b)
    engine_.computeBlock();
  ASSERT_EQ(heard.blocks.size(), 4u);
  EXPECT_EQ(heard.blocks[0], std::vector<float>(kBlock, 0.0f));
  for (int b = 1; b < 4; ++b) {
    std::vector<float> expected;
    for (int i = 0; i < kBlock; ++i)
      expected.push_back(float((b - 1) * 1000 + i) + 0.25f);
    EXPECT_EQ(heard.blocks[std::size_t(b)], expected) << b;
  }
}

TEST_F(RateConversion, ControlAudioNeedsExactlyOneBlockOfValues) {
  ControlAudio c;
  c.setbuffersize(kBlock);
  std::vector<float> out(kBlock, -1);
  float* outs[] = {out.data()};
  for (int n : {kBlock - 1, kBlock + 5}) {
    for (int i = 0; i < n; ++i)
      EXPECT_FALSE(c.kin(float(i), 0));
    c.process(nullptr, outs);
    if (n < kBlock) {
      EXPECT_EQ(out, std::vector<float>(kBlock, 0.0f)) << "too few: silence";
    } else {
      EXPECT_EQ(out, rateBlock(kBlock, 0, 1)) << "extra values are dropped";
    }
  }
  c.process(nullptr, outs);
  EXPECT_EQ(out, std::vector<float>(kBlock, 0.0f)) << "each block starts empty";
}

// The inputs audioControl may drive take values on the audio thread while the command thread
// claims the same objects for its own values and redefines the table one of them reads: neither
// thread ever waits for the other for longer than one call.
TEST_F(RateConversion, StressOfPushedValuesAndCommandsOnTheSameReceiversEndsWithoutWaiting) {
  ObjectId source;
  addObject<CountingSource>(engine_, source, 0);  // values every receiver takes
  const ObjectId toControl = engine_.createObject("audioControl");
  engine_.newWire(source, 30, toControl, 10);
  auto shape = std::make_shared<Table>();
  const TableHandle handle = tableRegistry().add(shape);
  handles_.push_back(handle);
  struct Receiver {
    const char* name;
    int port;
  };
  // At most five wires leave one output.
  const Receiver receivers[] = {
      {"controlAudio", 0}, {"upsamp", 0}, {"float", 0}, {"fft", 2}, {"sblock", 2}};
  std::vector<std::pair<ObjectId, int>> ids;
  for (const Receiver& r : receivers) {
    const ObjectId id = engine_.createObject(r.name);
    if (std::string_view(r.name) == "sblock") {  // the recording variant's position inputs
      char text[kObjectTextCapacity] = "_DWN";
      engine_.object(id)->conversate(text);
      engine_.portsChanged();
    }
    ASSERT_EQ(failureText([&] { engine_.newWire(toControl, 40, id, 20 + r.port); }), "") << r.name;
    ids.push_back({id, r.port});
  }
  engine_.object(ids[1].first)->kin(TableRegistry::asValue(handle), 1);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (int b = 0; b < 300; ++b)
      engine_.computeBlock();
    done = true;
  });
  int rounds = 0;
  while (!done) {
    for (const auto& [id, port] : ids) {
      engine_.claim(EngineThread::Command, id);
      try {
        engine_.object(id)->kin(float(1000 + rounds % 7), port);
      } catch (const Failure&) {
      }
      engine_.release(EngineThread::Command);
    }
    TableContents contents;
    contents.size = 1 + rounds % 5;
    contents.data = std::make_unique<float[]>(std::size_t(contents.size));
    shape->install(std::move(contents));
    ++rounds;
  }
  audio.join();
  engine_.computeBlock();  // the pushes still arrive: the float holds the block's last sample
  PatchObject& f = *engine_.object(ids[2].first);
  f.kin(0, 1);
  float held = NAN;
  ASSERT_TRUE(f.kout(&held, 0));
  EXPECT_EQ(held, 63.25f);
}

// Seconds that rise by 1/10000 per sample until `hold` is set, then stay.
class RisingTime : public ObjectBase {
 public:
  RisingTime() { setPorts(0, 1, 0, 0); }
  bool isAudioSource() override { return true; }
  void process(float**, float** out) override {
    for (int i = 0; i < blockSize; ++i) {
      if (!hold.load()) ++samples_;
      out[0][i] = 1e-4f * float(samples_);
    }
  }
  std::atomic<bool> hold{false};

 private:
  int64_t samples_ = 0;
};

// Delay times and line sizes rising inside the blocks (audioControl's values reach kin on the
// audio thread) while another thread runs the control cycles that prepare the longer lines: the
// lines follow, and once the time holds still each object uses the whole length it asked for.
TEST_F(RateConversion, LinesGrownFromInsideBlocksFollowTheirTimes) {
  ObjectId source;
  RisingTime& time = addObject<RisingTime>(engine_, source);
  const ObjectId toControl = engine_.createObject("audioControl");
  engine_.newWire(source, 30, toControl, 10);
  const ObjectId delay = engine_.createObject("delay");
  const ObjectId comb = engine_.createObject("comb");
  const ObjectId frac = engine_.createObject("fracdelay");
  for (ObjectId to : {delay, comb, frac})
    engine_.newWire(toControl, 40, to, 20);
  for (ObjectId to : {delay, comb})
    engine_.newWire(source, 30, to, 10);
  ObjectId recorder;
  addObject<BlockRecorder>(engine_, recorder);
  engine_.newWire(delay, 30, recorder, 10);
  engine_.newWire(comb, 30, recorder, 10);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (int b = 0; b < 300; ++b)
      engine_.computeBlock();
    done = true;
  });
  while (!done)
    engine_.runControlCycle();
  audio.join();
  time.hold = true;
  for (int b = 0; b < 2; ++b) {
    engine_.computeBlock();
    engine_.runControlCycle();
  }
  engine_.computeBlock();
  const auto& d = dynamic_cast<const Delay&>(*engine_.object(delay));
  EXPECT_GT(d.wantedLength(), 80000);
  EXPECT_EQ(d.length(), d.wantedLength());
  const auto& c = dynamic_cast<const DelayLineFilter&>(*engine_.object(comb));
  EXPECT_GT(c.length(), 80000);
  const auto& f = dynamic_cast<const FracDelay&>(*engine_.object(frac));
  EXPECT_GT(f.length(), 80000);
}

// --- upsamp -----------------------------------------------------------------------------------

std::vector<float> upsampBlock(Upsamp& u) {
  std::vector<float> out(static_cast<std::size_t>(u.blockSize));
  float* outs[] = {out.data()};
  u.process(nullptr, outs);
  return out;
}

TEST_F(RateConversion, UpsampRampsOverTheRampLength) {
  Upsamp u;
  u.setbuffersize(512);
  u.setsamplerate(44100);
  u.kin(0.25f, 1);  // 11025 samples
  u.kin(1, 0);
  std::vector<float> all;
  for (int b = 0; b < 23; ++b) {
    const std::vector<float> out = upsampBlock(u);
    all.insert(all.end(), out.begin(), out.end());
  }
  const float step = 1.0f / 11025;
  EXPECT_EQ(all[0], 0.0f);
  EXPECT_EQ(all[1], step);
  // The 11025th step is taken after sample 11024, in block 21 (samples 10752 ... 11263): the
  // rest of that block keeps the accumulated sum, the next block is exactly 1.
  EXPECT_NEAR(all[11025], 1.0f, 1e-3);
  EXPECT_EQ(all[11025], all[11263]);
  for (std::size_t i = 22 * 512; i < all.size(); ++i)
    ASSERT_EQ(all[i], 1.0f);
  u.kin(0.01f, 1);  // 0.01 s at 44100 Hz is 440.99999 samples: truncated to 440
  u.kin(0, 0);
  EXPECT_EQ(upsampBlock(u)[1], 1.0f - 1.0f / 440);
  u.setsamplerate(48000);  // the ramp time holds: 479.99999 samples, so 479
  upsampBlock(u);
  u.kin(1, 0);
  EXPECT_EQ(upsampBlock(u)[1], 1.0f / 479);
}

TEST_F(RateConversion, UpsampWithoutRampTakesValuesAtOnceAndWarnsAboutSamples) {
  Upsamp u;
  u.setbuffersize(8);
  u.kin(0, 1);
  u.kin(3, 0);
  EXPECT_EQ(upsampBlock(u), std::vector<float>(8, 3.0f));
  EXPECT_EQ(failureText([&] { u.kin(100, 1); }),
            "upsamp:: 2nd input: performance warning: the input size is in seconds, not samples.");
  u.kin(5, 0);  // the ramp length stayed 0
  EXPECT_EQ(upsampBlock(u), std::vector<float>(8, 5.0f));
}

// With a shape table of length L the output is table[L - remaining - 1] times the current value,
// which steps by (target - start) / L.
TEST_F(RateConversion, UpsampShapesTheRampWithATable) {
  Upsamp u;
  u.setbuffersize(6);
  const float shape = table({1, 2, 3, 4});
  u.kin(shape, 1);
  EXPECT_EQ(failureText([&] { u.kin(table({1}), 1); }),
            "upsamp:: 1st input: WARNING: you have connected 2 or more tables to here. The last "
            "table is used; after a disconnect, none is used.");
  u.kin(0, 1);
  u.kin(shape, 1);
  u.kin(8, 0);
  EXPECT_EQ(upsampBlock(u), (std::vector<float>{0, 4, 12, 24, 24, 24}));
  EXPECT_EQ(upsampBlock(u), std::vector<float>(6, 8.0f));
  // An empty shape table shapes nothing: the value arrives at the end of the block.
  u.kin(0, 1);
  u.kin(table({}), 1);
  u.kin(2, 0);
  EXPECT_EQ(upsampBlock(u), std::vector<float>(6, 8.0f));
  EXPECT_EQ(upsampBlock(u), std::vector<float>(6, 2.0f));
}

}  // namespace
}  // namespace vek::test
