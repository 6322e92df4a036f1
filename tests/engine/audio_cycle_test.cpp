// The planned schedule: traversal order, in-place buffers, summing, roots and replay, with the
// engine stepped on the test's own thread.
#include <gtest/gtest.h>

#include "tests/support/allocation_counter.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

class AudioCycle : public ::testing::Test {
 protected:
  AudioCycle() { engine.detachThreads(); }
  Engine engine{test::engineObjects()};
};

TEST_F(AudioCycle, ASourceIntoAProbeIsRecordedOnceAndReplayed) {
  ObjectId src, probe;
  auto& s = addObject<ConstantSource>(engine, src, 0.5f);
  auto& p = addObject<Probe>(engine, probe);
  engine.newWire(src, 30, probe, 10);
  engine.computeBlock();
  EXPECT_EQ(engine.scheduleLength(), 2u);
  engine.computeBlock();
  engine.computeBlock();
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(p.calls, 3);
  EXPECT_EQ(p.first[0], 0.5f);
  EXPECT_TRUE(p.all[0]);
  // A thread stepping the engine runs its control cycle next: no object may stay claimed.
  EXPECT_EQ(engine.claimant(probe), EngineThread::Control);
}

TEST_F(AudioCycle, TwoSignalsIntoOneInputAreSummed) {
  engine.ensureSummingObject();
  EXPECT_EQ(engine.summingId(), 0);
  ObjectId a, b, probe;
  addObject<ConstantSource>(engine, a, 0.25f);
  addObject<ConstantSource>(engine, b, 0.5f);
  auto& p = addObject<Probe>(engine, probe);
  engine.newWire(a, 30, probe, 10);
  engine.newWire(b, 30, probe, 10);
  for (int k = 0; k < 3; ++k) {
    engine.computeBlock();
    EXPECT_EQ(engine.scheduleLength(), 4u);  // two sources, one sum, the probe
    EXPECT_EQ(p.first[0], 0.75f);
    EXPECT_TRUE(p.all[0]);
  }
}

TEST_F(AudioCycle, ASoleReaderComputesInPlaceAndAFanOutDoesNot) {
  ObjectId src, g1, g2, p1, p2;
  addObject<ConstantSource>(engine, src, 1.0f);
  auto& only = addObject<Gain>(engine, g1, 2.0f);
  addObject<Probe>(engine, p1);
  engine.newWire(src, 30, g1, 10);
  engine.newWire(g1, 30, p1, 10);
  engine.computeBlock();
  EXPECT_TRUE(only.inPlace);

  auto& shared = addObject<Gain>(engine, g2, 3.0f);
  auto& probe2 = addObject<Probe>(engine, p2);
  engine.newWire(src, 30, g2, 10);
  engine.newWire(g2, 30, p2, 10);
  engine.computeBlock();
  // One source buffer, two readers: only the one that reads it last may overwrite it.
  EXPECT_NE(only.inPlace, shared.inPlace);
  EXPECT_EQ(probe2.first[0], 3.0f);
}

TEST_F(AudioCycle, UnconnectedInputsReadSilenceAtEveryBlockSize) {
  ObjectId src, probe;
  addObject<ConstantSource>(engine, src, 1.0f);
  auto& p = addObject<Probe>(engine, probe, 2);
  engine.newWire(src, 30, probe, 10);
  for (int size : {512, 1024, 64}) {
    engine.setbuffersize(size);
    engine.computeBlock();
    EXPECT_EQ(p.first[0], 1.0f);
    EXPECT_EQ(p.first[1], 0.0f);
    EXPECT_TRUE(p.all[1]);
  }
}

TEST_F(AudioCycle, BlockSizesBelowFiveAreIgnored) {
  engine.setbuffersize(3);
  EXPECT_EQ(engine.blockSize(), 512);
  engine.setbuffersize(256);
  EXPECT_EQ(engine.blockSize(), 256);
}

TEST_F(AudioCycle, ASourceLeavesTheRootsWithItsLastWire) {
  ObjectId src, probe;
  auto& s = addObject<ConstantSource>(engine, src, 1.0f);
  addObject<Probe>(engine, probe);
  engine.newWire(src, 30, probe, 10);
  engine.computeBlock();
  engine.deleteWire(src, 30, probe, 10);
  engine.computeBlock();
  engine.computeBlock();
  EXPECT_EQ(s.calls, 1);
}

// A variant step changes port counts while the threads run, before the next plan is installed:
// the installed schedule must stay safe to replay with the new counts.
TEST_F(AudioCycle, PortsAddedSinceThePlanReadSilenceAndWriteNowhere) {
  ObjectId src, probe;
  auto& s = addObject<ConstantSource>(engine, src, 1.0f, 3);
  auto& p = addObject<Probe>(engine, probe, 3);
  s.audioOutCount = 1;
  p.audioInCount = 1;
  engine.newWire(src, 30, probe, 10);
  s.audioOutCount = 3;
  p.audioInCount = 3;
  engine.computeBlock();
  EXPECT_EQ(p.first, (std::vector<float>{1.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(p.all[1] && p.all[2]);
}

TEST_F(AudioCycle, ReplayedBlocksAllocateNothing) {
  engine.ensureSummingObject();
  ObjectId ids[8];
  addObject<ConstantSource>(engine, ids[0], 0.1f, 2);
  addObject<ConstantSource>(engine, ids[1], 0.2f);
  addObject<Gain>(engine, ids[2], 0.5f);
  addObject<Gain>(engine, ids[3], 0.5f);
  addObject<Probe>(engine, ids[4], 2);
  engine.newWire(ids[0], 30, ids[2], 10);
  engine.newWire(ids[0], 31, ids[3], 10);
  engine.newWire(ids[1], 30, ids[3], 10);
  engine.newWire(ids[2], 30, ids[4], 10);
  engine.newWire(ids[3], 30, ids[4], 11);
  engine.newWire(ids[1], 30, ids[4], 11);
  AllocationCounter counter;
  for (int k = 0; k < 1000; ++k)
    engine.computeBlock();  // the first block after the changes included
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace vek::test
