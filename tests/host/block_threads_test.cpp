// Blocks computed on several threads: the same bytes as on one thread, for generated patches
// of the built-in objects with values sent from inside the block, and claims that keep the
// control and command threads out of the objects that the block's lanes compute.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/claim_board.h"
#include "host/offline_render.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/temp_dir.h"

namespace vek::test {
namespace {

std::string patchBits(float value) {
  int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return std::to_string(bits);
}

// A random patch of console commands: table oscillators and recursive sines, each through up
// to two stages (low-pass, high-pass, biquad-style filt, delay, comb, gain), some voices also
// into one of a few buses; the two inputs of audioOut sum more than one group of 64 voices; audioControl objects driven by slow sines send every sample
// of their block as the cut-off of some voices' filters, which the block computes after them
// or before them; everything sums into the two inputs of audioOut.
std::string randomVoicesPatch(unsigned seed, int voices) {
  std::mt19937 random(seed);
  auto below = [&](int n) { return int(random() % unsigned(n)); };
  std::string p;
  int next = 0;
  auto obj = [&](const std::string& make) {
    p += make + "\n";
    return next++;
  };
  auto line = [&](const std::string& text) { p += text + "\n"; };
  auto wire = [&](int from, int out, int to, int in) {
    line("_newwire=" + std::to_string(from) + "," + std::to_string(out) + "," +
         std::to_string(to) + "," + std::to_string(in));
  };
  auto constant = [&](const char* op, float value) {
    const int id = obj(std::string("_newobbA>") + op);
    line("_kon=" + std::to_string(id) + "," + patchBits(value) + ",0");
    return id;
  };
  const int table = obj("_newobj=table");
  line(std::to_string(table) + ",tableharm 2048 1");
  const int out = obj("_newobj=audioOut");
  const int order = obj("_newobbE>order");  // nine outputs of five wires: 45 oscils
  int tableWires = 0;
  std::vector<int> buses;
  for (int b = 0; b < 3; ++b) {
    const int bus = obj("_newobj=lopass");
    line("_kon=" + std::to_string(bus) + "," + patchBits(3000.0f + 1000.0f * float(b)) + ",0");
    wire(bus, 30, out, 10 + b % 2);
    buses.push_back(bus);
  }
  std::vector<int> filters;  // whose cut-off an audioControl may set
  for (int v = 0; v < voices; ++v) {
    int node;
    const float frequency = 60.0f + float(below(4000));
    if (tableWires < 45 && below(2) == 0) {
      node = obj("_newobj=oscil");
      wire(order, 40 + tableWires / 5, node, 20);
      ++tableWires;
      wire(constant("+", frequency), 30, node, 10);
    } else {
      node = obj("_newobj=sinus");
      line("_kin=" + std::to_string(node) + "," + patchBits(frequency));
    }
    for (int stages = below(3); stages > 0; --stages) {
      int stage;
      switch (below(6)) {
        case 0:
          stage = obj("_newobj=lopass");
          line("_kon=" + std::to_string(stage) + "," + patchBits(200.0f + float(below(5000))) +
               ",0");
          filters.push_back(stage);
          break;
        case 1:
          stage = obj("_newobj=hipass");
          line("_kon=" + std::to_string(stage) + "," + patchBits(50.0f + float(below(500))) + ",0");
          filters.push_back(stage);
          break;
        case 2:
          stage = obj("_newobj=filt");
          break;
        case 3:
          stage = obj("_newobj=delay");
          line("_kon=" + std::to_string(stage) + "," + patchBits(0.001f * float(1 + below(20))) +
               ",0");
          break;
        case 4:
          stage = obj("_newobj=comb");
          line("_kon=" + std::to_string(stage) + "," + patchBits(0.002f * float(1 + below(8))) +
               ",0");
          line("_kon=" + std::to_string(stage) + "," + patchBits(0.5f) + ",1");
          break;
        default:
          stage = constant("*", 0.5f + 0.01f * float(below(50)));
          break;
      }
      wire(node, 30, stage, 10);
      node = stage;
    }
    if (below(4) == 0) wire(node, 30, buses[std::size_t(below(3))], 10);
    if (below(3))
      wire(node, 30, out, 10 + below(2));
    else
      wire(node, 30, buses[std::size_t(below(3))], 10);
  }
  for (int a = 0; a < 3 && !filters.empty(); ++a) {
    const int lfo = obj("_newobj=sinus");
    line("_kin=" + std::to_string(lfo) + "," + patchBits(0.5f + float(a)));
    const int depth = constant("*", 800.0f);
    const int offset = constant("+", 1200.0f);
    const int sender = obj("_newobj=audioControl");
    wire(lfo, 30, depth, 10);
    wire(depth, 30, offset, 10);
    wire(offset, 30, sender, 10);
    for (int k = 0; k < 5; ++k)
      wire(sender, 40, filters[std::size_t(below(int(filters.size())))], 20);
  }
  // Last, so that the table's reference reaches every oscil wired to the order.
  wire(table, 40, order, 20);
  return p;
}

TEST(BlockThreads, GeneratedPatchesRenderTheSameBytesOnOneToEightThreads) {
  TempDir dir;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string patch = dir.file("p" + std::to_string(seed) + ".vek");
    writeFile(patch, randomVoicesPatch(seed, 300 + int(seed) * 40));
    std::string one;
    for (int threads : {1, 2, 3, 4, 5, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      RenderOptions options;
      options.output = dir.file("t" + std::to_string(threads) + ".wav");
      options.patch = patch;
      options.seconds = 0.25;
      options.block = 64;
      options.threads = threads;
      const RenderSummary s = renderPatch(options, false);
      EXPECT_EQ(s.blockThreads, threads);
      ASSERT_EQ(s.peak.size(), 2u);
      EXPECT_GT(s.peak[0], 0.0f);
      const std::string wav = readFile(options.output);
      if (threads == 1)
        one = wav;
      else
        EXPECT_TRUE(wav == one) << "the file differs from the one of one thread";
    }
  }
}

// Lanes and the control and command threads claim the same few objects at once; each adds to
// the claimed object's counter without an atomic step, which only the claim keeps from being
// lost (and from being a race that ThreadSanitizer reports).
TEST(BlockThreads, ClaimsKeepEveryOtherThreadOutOfALanesObject) {
  ClaimBoard claims;
  constexpr int kObjects = 3, kRounds = 20000, kLanes = 3;
  std::vector<long> counters(kObjects, 0);
  auto bump = [&](EngineThread thread, int lane) {
    if (thread == EngineThread::Audio) ClaimBoard::setCurrentLane(lane);
    for (int r = 0; r < kRounds; ++r) {
      // Lanes never share an object (the plan keeps them apart): each has its own, and every
      // thread of the other kinds wants all of them.
      const int id = thread == EngineThread::Audio ? lane % kObjects : r % kObjects;
      claims.claim(thread, ObjectId(id));
      ++counters[std::size_t(id)];
      if (r % 7 == 0) claims.release(thread);
    }
    claims.release(thread);
  };
  std::vector<std::thread> threads;
  for (int lane = 0; lane < kLanes; ++lane)
    threads.emplace_back(bump, EngineThread::Audio, lane);
  threads.emplace_back(bump, EngineThread::Control, 0);
  threads.emplace_back(bump, EngineThread::Command, 0);
  for (std::thread& t : threads)
    t.join();
  long total = 0;
  for (long c : counters)
    total += c;
  EXPECT_EQ(total, long(kRounds) * (kLanes + 2));
  EXPECT_EQ(counters[0], kRounds + 2 * (kRounds / 3 + 1));
}

}  // namespace
}  // namespace vek::test
