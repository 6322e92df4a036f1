// Control propagation that no patch can turn into a crash or a hang: deep chains on the control
// thread's own stack, dense lattices of hot wires, and holds that nest inside a load.
#include <gtest/gtest.h>

#include <string>

#include "host/object_library.h"
#include "platform/clock.h"
#include "tests/support/engine_process.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

std::string bits(float v) {
  return std::to_string(int32_t(std::bit_cast<uint32_t>(v)));
}

// `int` objects pass each value on at once (their one input is hot).
void makeInts(EngineProcess& engine, int count) {
  for (int k = 0; k < count; ++k)
    ASSERT_EQ(engine.ask("_newobj=int"), "ok:" + std::to_string(k));
}

TEST(PropagationLimits, AChainOfThreeThousandObjectsRunsOnTheControlThread) {
  EngineProcess engine;
  constexpr int kCount = 3000;
  ASSERT_EQ(engine.ask("_loadon"), "_loadon");
  makeInts(engine, kCount);
  for (int k = 0; k + 1 < kCount; ++k)
    ASSERT_EQ(engine.ask("_newwire=" + std::to_string(k) + ",40," + std::to_string(k + 1) + ",20"),
              "ok");
  engine.ask("_loadoff");
  // The last int feeds a float whose value the test reads back through a fader.
  ASSERT_EQ(engine.ask("_newobj=fader"), "ok:3000");
  ASSERT_EQ(engine.ask("_newwire=2999,40,3000,20"), "ok");
  engine.ask("3000,abcdeA");  // the fader echoes values from wires to the editor
  ASSERT_EQ(engine.ask("_kon=0," + bits(7.0f) + ",0"), "ok");
  EXPECT_EQ(pollUntil([&] { return engine.ask("_getkouts"); },
                      [](const std::string& r) { return !r.empty(); }),
            "3000," + bits(7.0f) + ",");
  EXPECT_EQ(engine.ask("_xdversion"), "145");
}

// Each object wired to the next five, round a ring: every object may be twice on a path, so the
// paths from one event grow exponentially with the number of objects.
TEST(PropagationLimits, ADenseRingOfHotWiresEndsAndIsReportedAsALoop) {
  EngineProcess engine;
  constexpr int kCount = 10;
  makeInts(engine, kCount);
  for (int k = 0; k < kCount; ++k)
    for (int d = 1; d <= 5; ++d)
      ASSERT_EQ(engine.ask("_newwire=" + std::to_string(k) + ",40," +
                           std::to_string((k + d) % kCount) + ",20"),
                "ok");
  ASSERT_EQ(engine.ask("_kon=0," + bits(1.0f) + ",0"), "ok");
  // The next command pauses the control thread: it is answered once the cycle has ended.
  EXPECT_EQ(engine.ask("_newobj=int"), "ok:" + std::to_string(kCount));
  EXPECT_TRUE(pollUntil([&] { return engine.ask("_geterror"); },
                        [](const std::string& r) { return !r.empty(); })
                  .starts_with("Error: infinite loop detected in control flow.,"));
}

TEST(PropagationLimits, OnePropagationMakesAtMostItsBoundOfDeliveries) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  std::vector<ControlRelay*> relays;
  std::vector<ObjectId> ids;
  for (int k = 0; k < 14; ++k) {
    ObjectId id;
    relays.push_back(&addObject<ControlRelay>(engine, id, 1, 1));
    ids.push_back(id);
  }
  for (int k = 0; k < 14; ++k)
    for (int d = 1; d <= 5; ++d)
      engine.newWire(ids[std::size_t(k)], 40, ids[std::size_t((k + d) % 14)], 20);
  engine.enqueueControl(ids[0]);
  engine.runControlCycle();
  std::size_t deliveries = 0;
  for (ControlRelay* r : relays)
    deliveries += r->arrivals.size();
  EXPECT_EQ(deliveries, std::size_t(ControlPropagation::kMaxDeliveries));
  // Every depth raised on the way was lowered again: a second event travels as the first did.
  for (ControlRelay* r : relays)
    r->arrivals.clear();
  for (int k = 0; k < 14; ++k)
    for (int d = 1; d <= 5; ++d)
      engine.deleteWire(ids[std::size_t(k)], 40, ids[std::size_t((k + d) % 14)], 20);
  engine.newWire(ids[12], 40, ids[13], 20);
  engine.enqueueControl(ids[12]);
  engine.runControlCycle();
  EXPECT_EQ(relays[13]->arrivals.size(), 1u);
  EXPECT_EQ(relays[12]->arrivals.size(), 0u);
}

// A hold taken inside a load ("_close", "_setsamplerate") must not let the threads go: the load
// goes on changing the patch under them.
TEST(PropagationLimits, StoppingDuringALoadKeepsTheControlThreadHeld) {
  Engine engine{builtInObjects()};
  ObjectId a, b;
  addObject<ControlRelay>(engine, a, 1, 1);
  auto& sink = addObject<ControlRelay>(engine, b, 1, 1, false);
  engine.newWire(a, 40, b, 20);
  engine.loadOn();
  engine.start();
  engine.stop();
  engine.setsamplerate(48000);
  engine.enqueueControl(a);
  sleepMs(30);
  EXPECT_TRUE(sink.arrivals.empty());  // read safely: the control thread is held
  engine.loadOff();
  const uint32_t start = monotonicMs();
  bool arrived = false;
  while (!arrived && monotonicMs() - start < 3000) {
    engine.claim(EngineThread::Command, b);
    arrived = !sink.arrivals.empty();
    engine.release(EngineThread::Command);
    sleepMs(1);
  }
  EXPECT_TRUE(arrived);
}

TEST(PropagationLimits, TheLoadRaceOfTheEditorRunsCleanOverPipes) {
  EngineProcess engine;
  for (const char* request :
       {"_loadon", "_open", "_close", "_newobj=float", "_newobj=keyPressed", "_newwire=2,40,1,20"})
    engine.ask(request);
  sleepMs(200);
  engine.ask("_delobj=2");
  engine.ask("_loadoff");
  EXPECT_EQ(engine.ask("_xdversion"), "145");
  engine.closeInput();
  EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
}  // namespace vek::test
