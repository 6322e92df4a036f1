// The engine's own threads: structural changes and values from the command thread while the
// clock and control threads run. Run under the thread sanitizer by the test command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "platform/clock.h"
#include "tests/support/command_ask.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

TEST(EngineThreads, ControlValuesReachTheirDestinationWithinMilliseconds) {
  Engine engine{builtInObjects()};
  ObjectId a, b;
  addObject<ControlRelay>(engine, a, 2, 1);
  addObject<ControlRelay>(engine, b, 1, 1, false);
  engine.newWire(a, 40, b, 20);
  EXPECT_EQ(ask(engine, "_kin=" + std::to_string(a) + ",1065353216"), "ok");
  // Relays read their state on the control thread only; the claim keeps this thread out.
  uint32_t start = monotonicMs();
  bool arrived = false;
  while (!arrived && monotonicMs() - start < 2000) {
    engine.claim(EngineThread::Command, b);
    arrived = !static_cast<ControlRelay*>(engine.object(b))->arrivals.empty();
    engine.release(EngineThread::Command);
    sleepMs(1);
  }
  EXPECT_TRUE(arrived);
}

TEST(EngineThreads, StressEditsWhileBlocksAndControlEventsRun) {
  Engine engine{builtInObjects()};
  EXPECT_EQ(ask(engine, "_newobj=nr"), "ok:-1");  // blocks ten times faster than real time
  engine.setbuffersize(64);
  engine.start();
  ObjectId source, sink;
  addObject<ConstantSource>(engine, source, 0.25f, 2);
  addObject<Probe>(engine, sink, 2);
  engine.newWire(source, 30, sink, 10);
  // An adder in the schedule whose port counts change under it, round by round.
  const ObjectId adder = engine.createObject("+");
  const std::string step = std::to_string(adder) + ",adder";
  ask(engine, step + "_UP");
  engine.newWire(source, 30, adder, 10);
  engine.newWire(adder, 30, sink, 11);
  for (int round = 0; round < 200; ++round) {
    ask(engine, step + (round % 4 < 2 ? "_UP" : "_DWN"));
    ObjectId gain, relay, rate;
    addObject<Gain>(engine, gain, 0.5f);
    addObject<ControlRelay>(engine, relay, 1, 1);
    rate = engine.createObject(round % 2 ? "k_rate" : "s_rate");
    engine.newWire(source, 31, gain, 10);
    engine.newWire(gain, 30, sink, 11);
    engine.newWire(rate, 40, relay, 20);
    ask(engine, "_kin=" + std::to_string(rate) + ",0");
    ask(engine, "_kin=" + std::to_string(relay) + "," + std::to_string(round));
    if (round % 10 == 0) engine.setbuffersize(round % 20 ? 128 : 64);
    if (round % 3 == 0) engine.deleteWire(gain, 30, sink, 11);
    engine.deleteObject(round % 2 ? gain : relay);
    engine.deleteObject(round % 2 ? relay : gain);
    engine.deleteObject(rate);
  }
  engine.stop();
  EXPECT_GT(engine.stats().blocks, 0u);
  auto* probe = static_cast<Probe*>(engine.object(sink));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->first[0], 0.25f);
}

TEST(EngineThreads, WithoutAudioWiresTheClockComputesABlockEveryFortyMilliseconds) {
  Engine engine{builtInObjects()};
  engine.start();
  sleepMs(400);
  engine.stop();
  const uint64_t blocks = engine.stats().blocks;
  EXPECT_GE(blocks, 3u);
  EXPECT_LE(blocks, 12u);
}

// A load is one change: the clock thread plays the patch it had while the load changes the
// structure (an object the load deletes falls silent at once, as in an edit), and the loaded
// patch is swapped in whole at the load's end.
TEST(EngineThreads, ALoadKeepsTheClockThreadPlayingThePatchItHadUntilItEnds) {
  Engine engine{builtInObjects()};
  ObjectId a, b, p;
  addObject<ConstantSource>(engine, a, 0.25f);
  auto& probe = addObject<Probe>(engine, p);
  engine.newWire(a, 30, p, 10);
  engine.start();
  // The probe's fields are the audio thread's: read under the probe's claim.
  auto heard = [&] {
    engine.claim(EngineThread::Command, p);
    const std::pair<int, float> seen{probe.calls, probe.first[0]};
    engine.release(EngineThread::Command);
    return seen;
  };
  auto settlesOn = [&](float value) {
    const int before = heard().first;
    for (const uint32_t start = monotonicMs(); monotonicMs() - start < 5000; sleepMs(5)) {
      const auto [calls, first] = heard();
      if (calls > before + 3 && first == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(settlesOn(0.25f));
  engine.loadOn();
  addObject<ConstantSource>(engine, b, 0.5f);
  engine.newWire(b, 30, p, 10);
  EXPECT_TRUE(settlesOn(0.25f)) << "the loaded source is not in yet";
  engine.deleteObject(a);
  EXPECT_TRUE(settlesOn(0.0f)) << "the deleted source is silent, the blocks go on";
  engine.loadOff();
  EXPECT_TRUE(settlesOn(0.5f));
  engine.stop();
}

// What a load sends travels at its end, along the wires the load made, and has arrived when
// "_loadoff" returns: the loaded objects have their values before their first block.
TEST(EngineThreads, WhatALoadSendsHasArrivedWhenTheLoadEnds) {
  Engine engine{builtInObjects()};
  engine.start();
  engine.loadOn();
  ObjectId a, b;
  addObject<ControlRelay>(engine, a, 1, 1);
  auto& sink = addObject<ControlRelay>(engine, b, 1, 1, false);
  engine.newWire(a, 40, b, 20);
  EXPECT_EQ(ask(engine, "_kin=" + std::to_string(a) + ",1065353216"), "ok");
  sleepMs(20);
  engine.claim(EngineThread::Command, b);
  EXPECT_TRUE(sink.arrivals.empty()) << "the control thread is held for the load";
  engine.release(EngineThread::Command);
  engine.loadOff();
  engine.claim(EngineThread::Command, b);
  ASSERT_EQ(sink.arrivals.size(), 1u);
  EXPECT_EQ(sink.arrivals[0].value, 1.0f);
  engine.release(EngineThread::Command);
  engine.stop();
}

TEST(EngineThreads, ASampleRateChangeStopsProcessingAndOpenStartsItAgain) {
  Engine engine{builtInObjects()};
  engine.start();
  EXPECT_TRUE(engine.processing());
  engine.setsamplerate(48000);
  EXPECT_FALSE(engine.processing());
  engine.start();
  EXPECT_TRUE(engine.processing());
  EXPECT_EQ(engine.sampleRate(), 48000);
  engine.stop();
  EXPECT_FALSE(engine.processing());
}

}  // namespace
}  // namespace vek::test
