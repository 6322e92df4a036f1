// BlockSchedule on its own: a node table built by hand, planned, installed and replayed on the
// test's thread. Planning order, buffers shared in place, sums in the schedule's order, marks
// of constant blocks, and calls silenced for a deleted object.
#include "engine/block_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

constexpr int kFrames = 64;

// Remembers the buffers of its last call and how often it ran.
class PointerProbe : public ObjectBase {
 public:
  PointerProbe(int ins, int outs) { setPorts(ins, outs, 0, 0); }
  void process(float** in, float** out) override {
    ++calls;
    for (int i = 0; i < audioInCount; ++i) ins[std::size_t(i)] = in[i];
    for (int o = 0; o < audioOutCount; ++o) {
      outs[std::size_t(o)] = out[o];
      for (int k = 0; k < blockSize; ++k) out[o][k] = audioInCount ? in[0][k] + 1.0f : 1.0f;
    }
  }
  float* ins[kMaxPorts] = {};
  float* outs[kMaxPorts] = {};
  int calls = 0;
};

// Marks its output as one value; writes the samples only when some reader needs them.
class MarkingSource : public ObjectBase {
 public:
  explicit MarkingSource(float value) : value_(value) { setPorts(0, 1, 0, 0); }
  bool isAudioSource() override { return true; }
  void process(float**, float** out) override {
    markOnly = markConstant(0, value_);
    if (!markOnly) std::fill_n(out[0], blockSize, value_);
  }
  bool markOnly = false;

 private:
  float value_;
};

// Reads input 0 from its mark when there is one (and promises so when `takes`).
class MarkReader : public ObjectBase {
 public:
  explicit MarkReader(bool takes, int inputs = 1) : takes_(takes) { setPorts(inputs, 0, 0, 0); }
  bool takesMarks(int) const override { return takes_; }
  void process(float** in, float**) override {
    marked = constantInput(0, value);
    if (!marked) value = in[0][0];
  }
  bool marked = false;
  float value = -1;

 private:
  bool takes_;
};

class BlockScheduleTest : public ::testing::Test {
 protected:
  BlockScheduleTest() { schedule.resizeBuffers(kFrames); }

  template <class T, class... Args>
  T& add(Args&&... args) {
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *object;
    object->setbuffersize(kFrames);
    auto record = std::make_unique<NodeRecord>();
    record->id = nodes.nextId();
    record->object = std::move(object);
    if (ref.isAudioSource()) roots.push_back(record.get());
    records.push_back(record.get());
    nodes.put(std::move(record));
    return ref;
  }
  NodeRecord& node(const PatchObject& object) {
    for (NodeRecord* n : records)
      if (n->object.get() == &object) return *n;
    throw std::logic_error("no such node");
  }
  // An audio wire as the engine enters it (each test makes at most one pair per destination
  // and output, so the order of pairs into one destination does not arise).
  void wire(const PatchObject& from, int output, const PatchObject& to, int input) {
    NodeRecord& s = node(from);
    NodeRecord& d = node(to);
    WireEntry& entry = s.audioWires(output);
    entry.pairs[entry.count++] = {d.id, uint16_t(input)};
    ++s.outgoingAudioWires;
    ++d.incomingAudioWires;
  }
  void planAndInstall(BlockSchedule::Summing summing = {}) {
    schedule.plan(nodes, roots, summing);
    schedule.install();
  }
  void replay() { schedule.replay(kFrames, claims); }

  NodeTable nodes;
  std::vector<NodeRecord*> roots;
  std::vector<NodeRecord*> records;
  BlockSchedule schedule;
  ClaimBoard claims;
};

TEST_F(BlockScheduleTest, AChainRunsInWireOrderInOneBufferAndIsReplayedUnchanged) {
  auto& src = add<ConstantSource>(0.5f);
  auto& a = add<PointerProbe>(1, 1);
  auto& b = add<PointerProbe>(1, 1);
  auto& last = add<Probe>();
  wire(src, 0, a, 0);
  wire(a, 0, b, 0);
  wire(b, 0, last, 0);
  planAndInstall();
  EXPECT_EQ(schedule.size(), 4u);
  EXPECT_TRUE(schedule.hasWires());
  for (int block = 1; block <= 3; ++block) {
    replay();
    EXPECT_EQ(src.calls, block);
    EXPECT_EQ(last.calls, block);
    EXPECT_EQ(last.first[0], 2.5f);  // 0.5 + 1 + 1: each ran after the one before it
    EXPECT_TRUE(last.all[0]);
  }
  // Each sole reader computes in place: the chain lives in one buffer.
  EXPECT_EQ(a.ins[0], a.outs[0]);
  EXPECT_EQ(b.ins[0], b.outs[0]);
  EXPECT_EQ(a.outs[0], b.ins[0]);
  // Between blocks the audio thread holds no claim.
  EXPECT_EQ(claims.held(EngineThread::Audio), ClaimBoard::kNeutral[0]);
}

TEST_F(BlockScheduleTest, ASignalWithTwoReadersIsNotOverwrittenInPlace) {
  auto& src = add<ConstantSource>(1.0f);
  auto& a = add<PointerProbe>(1, 1);
  auto& b = add<PointerProbe>(1, 1);
  auto& pa = add<Probe>();
  auto& pb = add<Probe>();
  wire(src, 0, a, 0);
  wire(src, 0, b, 0);
  wire(a, 0, pa, 0);
  wire(b, 0, pb, 0);
  planAndInstall();
  replay();
  EXPECT_EQ(pa.first[0], 2.0f);
  EXPECT_EQ(pb.first[0], 2.0f);
  // The first reader to run must leave the signal for the other; the last may take it over.
  EXPECT_FALSE(a.ins[0] == a.outs[0] && b.ins[0] == b.outs[0]);
  EXPECT_NE(a.outs[0], b.outs[0]);
}

TEST_F(BlockScheduleTest, UnwiredInputsReadSilenceAndUnconnectedOutputsGoNowhere) {
  auto& src = add<ConstantSource>(3.0f, 2);  // output 1 has no wire
  auto& p = add<Probe>(3);                   // inputs 1 and 2 have none
  wire(src, 0, p, 0);
  planAndInstall();
  replay();
  EXPECT_EQ(p.first[0], 3.0f);
  EXPECT_EQ(p.first[1], 0.0f);
  EXPECT_EQ(p.first[2], 0.0f);
  EXPECT_TRUE(p.all[1] && p.all[2]);
}

TEST_F(BlockScheduleTest, WithoutWiresTheScheduleSaysSo) {
  add<ConstantSource>(1.0f);
  planAndInstall();
  EXPECT_FALSE(schedule.hasWires());
  EXPECT_EQ(schedule.size(), 1u);
}

// Signals meeting at one input are added in the order they arrive, in groups of 64: left to
// right within a group, then the groups' sums left to right (up to 64 signals, plainly left to
// right), whatever the size of each sum call, and with or without an adder object.
TEST_F(BlockScheduleTest, SumsAddInArrivalOrderForAnyNumberOfSignals) {
  constexpr int kGroup = 64;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1e6f, 1e6f);
  bool groupsChangeTheRounding = false;
  for (int count : {2, 3, 8, 9, 10, 17, 30, 63, 64, 65, 72, 128, 129, 200, 600}) {
    for (bool withAdder : {false, true}) {
      SCOPED_TRACE(testing::Message() << count << " signals, adder " << withAdder);
      nodes.clear();
      roots.clear();
      records.clear();
      auto& adder = add<SumOfTwo>();
      std::vector<float> values;
      std::vector<ConstantSource*> sources;
      for (int k = 0; k < count; ++k) {
        values.push_back(value(random));
        sources.push_back(&add<ConstantSource>(values.back()));
      }
      auto& p = add<Probe>();
      for (ConstantSource* s : sources) wire(*s, 0, p, 0);
      planAndInstall(withAdder ? BlockSchedule::Summing{&adder, node(adder).id}
                               : BlockSchedule::Summing{});
      replay();
      float expected = 0, leftToRight = values[0];
      for (int g = 0; g < count; g += kGroup) {
        float group = values[std::size_t(g)];
        for (int k = g + 1; k < std::min(count, g + kGroup); ++k)
          group += values[std::size_t(k)];
        expected = g == 0 ? group : expected + group;
      }
      for (int k = 1; k < count; ++k) leftToRight += values[std::size_t(k)];
      groupsChangeTheRounding |= expected != leftToRight;
      EXPECT_EQ(p.first[0], expected);
      EXPECT_TRUE(p.all[0]);
    }
  }
  // Else the cases could not tell the groups' order from plain left to right.
  EXPECT_TRUE(groupsChangeTheRounding);
}

TEST_F(BlockScheduleTest, ASumNeverOverwritesASignalThatAnotherWireStillReads) {
  auto& s1 = add<ConstantSource>(1.0f);
  auto& s2 = add<ConstantSource>(2.0f);
  auto& alone = add<Probe>();
  auto& summed = add<Probe>();
  wire(s1, 0, summed, 0);
  wire(s1, 0, alone, 0);
  wire(s2, 0, summed, 0);
  planAndInstall();
  replay();
  EXPECT_EQ(alone.first[0], 1.0f);
  EXPECT_EQ(summed.first[0], 3.0f);
}

TEST_F(BlockScheduleTest, AMarkReachesAReaderThatTakesIt) {
  auto& src = add<MarkingSource>(0.25f);
  auto& reader = add<MarkReader>(true);
  wire(src, 0, reader, 0);
  planAndInstall();
  replay();
  EXPECT_TRUE(src.markOnly);  // its only reader takes the mark: the samples may stay unwritten
  EXPECT_TRUE(reader.marked);
  EXPECT_EQ(reader.value, 0.25f);
}

TEST_F(BlockScheduleTest, ASignalThatSomeReaderReadsIsWrittenAndStillMarked) {
  auto& src = add<MarkingSource>(0.5f);
  auto& taker = add<MarkReader>(true);
  auto& reader = add<MarkReader>(false);
  wire(src, 0, taker, 0);
  wire(src, 0, reader, 0);
  planAndInstall();
  replay();
  EXPECT_FALSE(src.markOnly);
  EXPECT_TRUE(taker.marked);
  EXPECT_EQ(taker.value, 0.5f);
  EXPECT_EQ(reader.value, 0.5f);  // from the mark or the samples, the same value
}

TEST_F(BlockScheduleTest, SilenceIsMarkedAndASumIsNot) {
  auto& s1 = add<MarkingSource>(1.0f);
  auto& s2 = add<MarkingSource>(2.0f);
  auto& unwired = add<MarkReader>(true);
  auto& sum = add<MarkReader>(true);
  roots.push_back(&node(unwired));  // an object without wires runs as a root
  wire(s1, 0, sum, 0);
  wire(s2, 0, sum, 0);
  planAndInstall();
  replay();
  EXPECT_TRUE(unwired.marked);
  EXPECT_EQ(unwired.value, 0.0f);
  EXPECT_FALSE(sum.marked);  // a sum of several is never marked: its samples are written
  EXPECT_EQ(sum.value, 3.0f);
  EXPECT_FALSE(s1.markOnly);
  EXPECT_FALSE(s2.markOnly);
}

// A mark belongs to the call that made it in this block: when the producer stops marking, its
// reader reads the samples again instead of a stale value.
TEST_F(BlockScheduleTest, AMarkLastsOneBlock) {
  class Switching : public ObjectBase {
   public:
    Switching() { setPorts(0, 1, 0, 0); }
    bool isAudioSource() override { return true; }
    void process(float**, float** out) override {
      if (mark) markConstant(0, 9.0f);
      std::fill_n(out[0], blockSize, mark ? 9.0f : 4.0f);
    }
    bool mark = true;
  };
  auto& src = add<Switching>();
  auto& reader = add<MarkReader>(true);
  wire(src, 0, reader, 0);
  planAndInstall();
  replay();
  EXPECT_TRUE(reader.marked);
  src.mark = false;
  replay();
  EXPECT_FALSE(reader.marked);
  EXPECT_EQ(reader.value, 4.0f);
}

TEST_F(BlockScheduleTest, SilencedCallsWriteZerosAndNeverCallTheirObject) {
  auto& src = add<ConstantSource>(1.0f);
  auto& gone = add<PointerProbe>(1, 1);
  auto& p = add<Probe>();
  wire(src, 0, gone, 0);
  wire(gone, 0, p, 0);
  planAndInstall();
  replay();
  EXPECT_EQ(p.first[0], 2.0f);
  const std::vector<std::size_t> calls = schedule.callsOf(&gone);
  ASSERT_EQ(calls.size(), 1u);
  schedule.silence(calls, false);
  replay();
  EXPECT_EQ(gone.calls, 1);
  EXPECT_EQ(p.first[0], 0.0f);
  EXPECT_TRUE(p.all[0]);
  EXPECT_EQ(schedule.size(), 3u);  // safe to replay until the next plan
}

TEST_F(BlockScheduleTest, ASilencedAdderKeepsItsSumsInline) {
  auto& adder = add<SumOfTwo>();
  auto& s1 = add<ConstantSource>(1.0f);
  auto& s2 = add<ConstantSource>(2.0f);
  auto& p = add<Probe>();
  wire(s1, 0, p, 0);
  wire(s2, 0, p, 0);
  planAndInstall({&adder, node(adder).id});
  schedule.silence(schedule.callsOf(&adder), true);
  replay();
  EXPECT_EQ(p.first[0], 3.0f);
}

// Asks, from inside its block, whether some lane holds each of the objects it is given; counts
// its calls and the control thread's entries without atomic steps, so that only the claims
// keep the two apart (the thread sanitizer's runs see a race otherwise).
class ClaimProbe : public ObjectBase {
 public:
  ClaimProbe(const ClaimBoard& claims, bool source = true) : claims_(claims), source_(source) {
    setPorts(1, 1, 0, 0);
  }
  bool isAudioSource() override { return source_; }
  void process(float**, float** out) override {
    enter();
    for (std::size_t k = 0; k < asked.size(); ++k)
      held[k] = claims_.heldByALane(asked[k]);
    std::fill_n(out[0], blockSize, 0.0f);
    ++calls;
    leave();
  }
  bool kin(float, int) override {
    enter();
    ++entries;
    leave();
    return false;
  }
  std::vector<ObjectId> asked;
  std::vector<bool> held;
  int calls = 0;
  int entries = 0;
  int overlaps = 0;

 private:
  void enter() { overlaps += inside_++; }
  void leave() { --inside_; }
  const ClaimBoard& claims_;
  bool source_;
  int inside_ = 0;
};

// A schedule installed with the claims and replayed on one lane holds every object it calls for
// the whole block, and only those; a new plan lets go of the objects it no longer calls.
TEST_F(BlockScheduleTest, OneLaneHoldsTheObjectsOfItsBlockWhileItRuns) {
  auto& a = add<ClaimProbe>(claims);
  auto& b = add<ClaimProbe>(claims, false);
  auto& idle = add<PointerProbe>(1, 1);  // reached by no wire: not in the schedule
  wire(a, 0, b, 0);
  const ObjectId ids[] = {node(a).id, node(b).id, node(idle).id};
  a.asked = b.asked = {ids[0], ids[1], ids[2]};
  a.held = b.held = std::vector<bool>(3);
  schedule.plan(nodes, roots, {});
  schedule.install(claims);
  schedule.replay(kFrames, claims);
  EXPECT_EQ(a.held, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(b.held, (std::vector<bool>{true, true, false}));
  for (ObjectId id : ids)
    EXPECT_FALSE(claims.heldByALane(id)) << "between blocks";

  // b leaves the plan (its wire goes): a's block no longer holds it.
  node(a).audioWires(0).count = 0;
  node(a).outgoingAudioWires = 0;
  node(b).incomingAudioWires = 0;
  schedule.plan(nodes, roots, {});
  schedule.install(claims);
  schedule.replay(kFrames, claims);
  EXPECT_EQ(a.held, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(b.calls, 1);
  schedule.clear(claims);
  a.held.assign(3, true);
  schedule.replay(kFrames, claims);  // nothing installed: nothing called, nothing held
  EXPECT_EQ(a.calls, 2);
  EXPECT_FALSE(claims.heldByALane(ids[0]));
}

// The control and command threads enter objects of a schedule that one lane replays at the
// same time, each under its claim: never inside an object while the block computes it.
TEST_F(BlockScheduleTest, NoOtherThreadEntersAnObjectOfARunningBlock) {
  std::vector<ClaimProbe*> probes;
  for (int k = 0; k < 6; ++k)
    probes.push_back(&add<ClaimProbe>(claims));
  schedule.plan(nodes, roots, {});
  schedule.install(claims);
  std::atomic<bool> stop{false};
  auto enter = [&](EngineThread thread, unsigned seed) {
    std::minstd_rand r(seed);
    for (int n = 0; !stop.load(std::memory_order_relaxed) || n < 300; ++n) {
      ClaimProbe& p = *probes[r() % probes.size()];
      claims.claim(thread, node(p).id);
      p.kin(1, 0);
      claims.release(thread);
    }
  };
  std::thread control(enter, EngineThread::Control, 1u);
  std::thread command(enter, EngineThread::Command, 2u);
  for (int block = 0; block < 2000; ++block)
    schedule.replay(kFrames, claims);
  stop = true;
  control.join();
  command.join();
  int entries = 0;
  for (ClaimProbe* p : probes) {
    EXPECT_EQ(p->overlaps, 0);
    EXPECT_EQ(p->calls, 2000);
    entries += p->entries;
  }
  EXPECT_GE(entries, 600);
}

// sumBlocks adds left to right in every lane, for block lengths around its vector widths.
TEST(SumBlocks, AddsLeftToRightForAnyLengthAndCount) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1e7f, 1e7f);
  for (std::size_t n : {1, 7, 8, 31, 32, 33, 64, 100, 512}) {
    for (std::size_t count : {2, 3, 9}) {
      std::vector<std::vector<float>> in(count, std::vector<float>(n));
      std::vector<const float*> pointers;
      for (auto& block : in) {
        for (float& x : block) x = value(random);
        pointers.push_back(block.data());
      }
      std::vector<float> expected(n);
      for (std::size_t k = 0; k < n; ++k) {
        float acc = in[0][k];
        for (std::size_t j = 1; j < count; ++j) acc += in[j][k];
        expected[k] = acc;
      }
      std::vector<float> out(n);
      sumBlocks(pointers.data(), int(count), out.data(), int(n));
      EXPECT_EQ(out, expected) << n << " samples, " << count << " blocks";
      // Into one of its inputs, as a sum in place does.
      sumBlocks(pointers.data(), int(count), in[0].data(), int(n));
      EXPECT_EQ(in[0], expected) << n << " samples, " << count << " blocks, in place";
    }
  }
}

}  // namespace
}  // namespace vek::test
