// Wire limits, texts, the order rule, deletion, and control propagation along wires.
#include <gtest/gtest.h>

#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

// Detaching the engine's threads leaves the test in charge of time: control messages move when a
// test calls runControlCycle and audio when it calls computeBlock, so arrival and call counts are
// exact.
class Wiring : public ::testing::Test {
 protected:
  Wiring() { engine.detachThreads(); }
  Engine engine{test::engineObjects()};
};

TEST_F(Wiring, RefusedWiresNameTheirReason) {
  ObjectId a, b;
  addObject<ConstantSource>(engine, a, 1.0f);
  addObject<ControlRelay>(engine, b, 2, 1);
  // The tens of a port number give its kind: 10 audio input, 20 control input, 30 audio output, 40
  // control output; the units count within the kind. Object a has one audio output, so 31 is past
  // its end; b has two control inputs and one control output, so 22 and 41 are past theirs. Port
  // 25 is out of range too, but an audio output cannot feed a control input, and that mismatch is
  // the one reported.
  struct Case {
    int from, fromPort, to, toPort;
    const char* text;
  } cases[] = {
      {a, 10, b, 30, "Engine:: new wire: wire provided backwards..."},
      {a, 20, b, 40, "Engine:: new wire: wire provided backwards..."},
      {9, 30, b, 20, "Engine:: new wire: 'from' object does not exist."},
      {a, 30, 9, 20, "Engine:: new wire: 'to' object does not exist."},
      {a, 30, b, 25, "Engine problem: wire can never exist."},
      {a, 31, b, 10, "Error while making a new wire: the number of audio outputs is not right."},
      {a, 30, b, 10, "Error while making a new wire: the number of audio inputs is not right."},
      {b, 41, b, 20, "Error while making a new wire: the number of control outputs is not right."},
      {b, 40, b, 22, "Error while making a new wire: the number of control inputs is not right."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failureText([&] { engine.newWire(c.from, c.fromPort, c.to, c.toPort); }), c.text)
        << c.fromPort << "->" << c.toPort;
  EXPECT_EQ(failureText([&] { engine.deleteWire(a, 10, b, 30); }),
            "Engine:: del wire: wire provided backwards...");
  EXPECT_EQ(failureText([&] { engine.deleteWire(a, 30, b, 25); }),
            "deleting wire warning: wire doesn't exist at all.");
  EXPECT_EQ(failureText([&] { engine.deleteWire(a, 30, b, 10); }), "");  // never made: ok
}

// Both limits are reached with one source of three outputs: 5 wires on output 30, 5 on 31 and 4 on
// 32 make 14.
TEST_F(Wiring, FiveWiresPerOutputAndFourteenAudioWiresPerObject) {
  ObjectId src, probes[15];
  addObject<ConstantSource>(engine, src, 1.0f, 3);
  for (auto& p : probes)
    addObject<Probe>(engine, p);
  for (int k = 0; k < 5; ++k)
    engine.newWire(src, 30, probes[k], 10);
  EXPECT_EQ(failureText([&] { engine.newWire(src, 30, probes[5], 10); }),
            "You can't have more than 5 lines out of one output (connections into objects in "
            "subpatches also count). Remove this wire (press CTRL+Z) and use an 'order' to use "
            "more.");
  // The refused sixth wire left nothing behind, so probes[5] is still free and the count for the
  // object stands at five.
  for (int k = 5; k < 10; ++k)
    engine.newWire(src, 31, probes[k], 10);
  for (int k = 10; k < 14; ++k)
    engine.newWire(src, 32, probes[k], 10);
  // Output 32 carries four wires, below its own limit of five, so this refusal can come from the
  // object's limit alone.
  EXPECT_EQ(failureText([&] { engine.newWire(src, 32, probes[14], 10); }),
            "You can not have more than 14 outputs fromout one audio object.");
}

TEST_F(Wiring, OneDestinationsInputsAreReachedInAscendingOrder) {
  ObjectId a, b;
  auto& source = addObject<ControlRelay>(engine, a, 1, 1);
  auto& dest = addObject<ControlRelay>(engine, b, 3, 0, false);
  // The wires are made in the order 2, 0, 1, so arrivals in the order 0, 1, 2 show that the input
  // number decides, not the order of wiring.
  for (int input : {2, 0, 1})
    engine.newWire(a, 40, b, 20 + input);
  source.kin(7.0f, 0);
  engine.enqueueControl(a);
  engine.runControlCycle();
  ASSERT_EQ(dest.arrivals.size(), 3u);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(dest.arrivals[std::size_t(k)].port, k);
}

TEST_F(Wiring, DeletingOneOfFiveWiresKeepsTheOthersInOrder) {
  ObjectId a, d[5], other;
  addObject<ControlRelay>(engine, a, 1, 2);
  std::vector<ControlRelay*> dests;
  for (auto& id : d)
    dests.push_back(&addObject<ControlRelay>(engine, id, 1, 0, false));
  auto& neighbour = addObject<ControlRelay>(engine, other, 1, 0, false);
  for (auto id : d)
    engine.newWire(a, 40, id, 20);
  // A wire on the next output shows that closing the gap in output 40's wires leaves those of
  // output 41 alone.
  engine.newWire(a, 41, other, 20);
  engine.deleteWire(a, 40, d[2], 20);
  engine.enqueueControl(a);
  engine.runControlCycle();
  std::vector<int> reached;
  for (int k = 0; k < 5; ++k)
    if (!dests[std::size_t(k)]->arrivals.empty()) reached.push_back(k);
  EXPECT_EQ(reached, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(neighbour.arrivals.size(), 1u);
}

// The walk is a, b, a, b: a starts from the queue, b gets its first arrival, a its one arrival, b
// its second, and b's next message to a is held back. That gives two arrivals at b and one at a.
TEST_F(Wiring, AControlLoopRunsTwiceRoundAndIsReportedOnce) {
  ObjectId a, b;
  auto& ra = addObject<ControlRelay>(engine, a, 1, 1);
  auto& rb = addObject<ControlRelay>(engine, b, 1, 1);
  engine.newWire(a, 40, b, 20);
  engine.newWire(b, 40, a, 20);
  engine.enqueueControl(a);
  engine.runControlCycle();
  EXPECT_EQ(rb.arrivals.size(), 2u);
  EXPECT_EQ(ra.arrivals.size(), 1u);
  auto m = engine.messages().pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "Error: infinite loop detected in control flow.");
  EXPECT_EQ(m->id, a);
  // An empty queue after the first message proves the single report, whatever the number of
  // rounds.
  EXPECT_FALSE(engine.messages().pop());
}

TEST_F(Wiring, OutputZeroAndAllItTriggersComeBeforeOutputOne) {
  ObjectId a, b, c, d;
  addObject<ControlRelay>(engine, a, 1, 2);
  auto& first = addObject<ControlRelay>(engine, b, 1, 1);
  auto& deep = addObject<ControlRelay>(engine, c, 1, 0, false);
  auto& second = addObject<ControlRelay>(engine, d, 1, 0, false);
  engine.newWire(a, 40, b, 20);
  engine.newWire(b, 40, c, 20);
  engine.newWire(a, 41, d, 20);
  engine.enqueueControl(a);
  engine.runControlCycle();
  ASSERT_EQ(first.arrivals.size(), 1u);
  ASSERT_EQ(deep.arrivals.size(), 1u);
  ASSERT_EQ(second.arrivals.size(), 1u);
  // Sequence numbers are compared across different objects, so they show the order of the whole
  // cycle: depth first, b then c, before output 41 reaches d.
  EXPECT_LT(first.arrivals[0].sequence, deep.arrivals[0].sequence);
  EXPECT_LT(deep.arrivals[0].sequence, second.arrivals[0].sequence);
}

TEST_F(Wiring, DeletingAnObjectTakesItsWiresAlong) {
  ObjectId src, mid, probe;
  auto& s = addObject<ConstantSource>(engine, src, 1.0f);
  addObject<Gain>(engine, mid, 1.0f);
  auto& p = addObject<Probe>(engine, probe);
  engine.newWire(src, 30, mid, 10);
  engine.newWire(mid, 30, probe, 10);
  engine.computeBlock();
  engine.deleteObject(mid);
  // The source has no wire left and the probe waits for nothing.
  engine.computeBlock();
  // Both counts stay at the 1 of the first block: without wires neither the source nor the probe
  // is computed in the second.
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(p.calls, 1);
  ObjectId reused;
  auto& r = addObject<Probe>(engine, reused);
  // The new object must get the deleted one's id, or the check below would say nothing about wires
  // left behind under it.
  EXPECT_EQ(reused, mid);
  engine.computeBlock();
  EXPECT_EQ(r.calls, 0);  // no stale wire leads to the reused id
}

}  // namespace
}  // namespace vek::test
