// Values pushed from the audio thread by audio-to-control objects, and the callback stream's
// guard against structural changes.
#include <gtest/gtest.h>

#include "engine/audio_memory.h"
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
  // One value arrives per block, so index 1 belongs to the second block.
  EXPECT_EQ(end.arrivals[1].value, 2.0f);
  EXPECT_EQ(relay.arrivals.size(), 2u);
}

// Records whether each value arrived on the audio thread.
class ThreadRecorder : public ControlRelay {
 public:
  ThreadRecorder() : ControlRelay(1, 1) {}
  bool kin(float value, int port) override {
    onAudio.push_back(onAudioThread());
    return ControlRelay::kin(value, port);
  }
  std::vector<bool> onAudio;
};

// An object whose inputs start file, device or network work gets the values sent from inside a
// block at the next control cycle, off the audio thread, in order, and passes them on from there;
// a deleted one gets none of those still held back.
TEST_F(AudioControl, ValuesForInputsThatStartWorkArriveAtTheNextControlCycle) {
  ObjectId p, worker, after;
  addPusher(p);
  worker = engine.adopt(engine.nextId(), std::make_unique<ThreadRecorder>(), kOrdinaryNode,
                        kOffAudioInputsRole);
  auto& held = dynamic_cast<ThreadRecorder&>(*engine.object(worker));
  auto& end = addObject<ControlRelay>(engine, after, 1, 0, false);
  engine.newWire(p, 40, worker, 20);
  engine.newWire(worker, 40, after, 20);
  engine.computeBlock();
  engine.computeBlock();
  EXPECT_TRUE(held.arrivals.empty());
  engine.runControlCycle();
  ASSERT_EQ(held.arrivals.size(), 2u);
  EXPECT_EQ(held.arrivals[0].value, 1.0f);
  EXPECT_EQ(held.arrivals[1].value, 2.0f);
  EXPECT_EQ(held.onAudio, (std::vector<bool>{false, false}));
  ASSERT_EQ(end.arrivals.size(), 2u);
  EXPECT_EQ(end.arrivals[1].value, 2.0f);

  // A value held back for an object deleted before the cycle is dropped, also when a new
  // object takes the deleted one's id.
  engine.computeBlock();
  engine.deleteObject(worker);
  ObjectId successor;
  auto& newcomer = addObject<ControlRelay>(engine, successor, 1, 0, false);
  EXPECT_EQ(successor, worker);
  engine.runControlCycle();
  EXPECT_TRUE(newcomer.arrivals.empty());
  EXPECT_EQ(end.arrivals.size(), 2u);
}

TEST_F(AudioControl, ALoopStopsThePushAndLaterPushesWorkAgain) {
  ObjectId p, a, b;
  addPusher(p);
  auto& ra = addObject<ControlRelay>(engine, a, 1, 1);
  addObject<ControlRelay>(engine, b, 1, 1);
  engine.newWire(p, 40, a, 20);
  engine.newWire(a, 40, b, 20);
  // Closes the circle a -> b -> a, which the push from p enters at a.
  engine.newWire(b, 40, a, 20);
  engine.computeBlock();
  auto m = engine.messages().pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "Error: infinite loop detected in control flow while using AudioControl!!!");
  EXPECT_EQ(m->id, a);
  // Counted here because the aborted push may already have passed through a; the later check needs
  // only the difference.
  const std::size_t afterFirst = ra.arrivals.size();
  // Leaves the open chain p -> a -> b, so the next push reaches a exactly once.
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
  // A refused entry has no leaveBlock(); only the successful ones are paired with it.
  EXPECT_FALSE(gate.enterBlock(200000));  // 0.2 ms, then silence
  gate.releaseHold();
  EXPECT_TRUE(gate.enterBlock(200000));
  gate.leaveBlock();
}

}  // namespace
}  // namespace vek::test
