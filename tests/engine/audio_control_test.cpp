// Values pushed from the audio thread by audio-to-control objects, and the callback stream's
// guard against structural changes.
#include <gtest/gtest.h>

#include "engine/stream_gate.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

class AudioControl : public ::testing::Test {
 protected:
  AudioControl() { engine.detachThreads(); }
  Pusher& addPusher(ObjectId& id) {
    id = engine.nextId();
    auto pusher = std::make_unique<Pusher>(engine, id);
    Pusher& ref = *pusher;
    engine.adopt(id, std::move(pusher));
    return ref;
  }
  Engine engine{test::engineObjects()};
};

TEST_F(AudioControl, PushedValuesTravelDepthFirstWithinTheBlock) {
  ObjectId p, a, b;
  addPusher(p);
  auto& relay = addObject<ControlRelay>(engine, a, 1, 1);
  auto& end = addObject<ControlRelay>(engine, b, 1, 0, false);
  engine.newWire(p, 40, a, 20);
  engine.newWire(a, 40, b, 20);
  engine.computeBlock();
  engine.computeBlock();
  ASSERT_EQ(end.arrivals.size(), 2u);
  EXPECT_EQ(end.arrivals[1].value, 2.0f);
  EXPECT_EQ(relay.arrivals.size(), 2u);
}

TEST_F(AudioControl, ALoopStopsThePushAndLaterPushesWorkAgain) {
  ObjectId p, a, b;
  addPusher(p);
  auto& ra = addObject<ControlRelay>(engine, a, 1, 1);
  addObject<ControlRelay>(engine, b, 1, 1);
  engine.newWire(p, 40, a, 20);
  engine.newWire(a, 40, b, 20);
  engine.newWire(b, 40, a, 20);
  engine.computeBlock();
  auto m = engine.messages().pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "Error: infinite loop detected in control flow while using AudioControl!!!");
  EXPECT_EQ(m->id, a);
  const std::size_t afterFirst = ra.arrivals.size();
  engine.deleteWire(b, 40, a, 20);
  engine.computeBlock();
  EXPECT_EQ(ra.arrivals.size(), afterFirst + 1);  // the depths were restored by the abort
  EXPECT_FALSE(engine.messages().pop());
}

TEST(StreamGate, ACallbackWaitsAtMostItsDeadlineWhileAChangeHoldsThePatch) {
  StreamGate gate;
  ASSERT_TRUE(gate.enterBlock(0));
  gate.leaveBlock();
  gate.hold();
  EXPECT_FALSE(gate.enterBlock(200000));  // 0.2 ms, then silence
  gate.releaseHold();
  EXPECT_TRUE(gate.enterBlock(200000));
  gate.leaveBlock();
}

}  // namespace
}  // namespace vek::test
