// Every wire delivers its source's signal, whatever the order of wires, fan-outs and sums:
// random patches of sources, one-input adders and a multi-input recorder, whose recordings are
// compared with the superposition computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "engine/block_schedule.h"
#include "host/object_library.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"
#include "tests/support/vector_targets.h"

namespace vek::test {
namespace {

// A source whose signal the test can compute: sin of a frequency of its own, per sample index.
class Tone : public ObjectBase {
 public:
  explicit Tone(double cyclesPerSample) : step_(cyclesPerSample) { setPorts(0, 1, 0, 0); }
  bool isAudioSource() override { return true; }
  bool computesAlone() const override { return true; }
  void process(float**, float** out) override {
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = sample(n_ + uint64_t(k));
    n_ += uint64_t(blockSize);
  }
  float sample(uint64_t n) const { return float(std::sin(6.283185307179586 * step_ * double(n))); }

 private:
  double step_;
  uint64_t n_ = 0;
};

struct Node {
  ObjectId id;
  std::vector<double> weights;  // the node's output as a sum of weighted sources
  int outgoing = 0;
};

void oneInputAdder(Engine& engine, ObjectId id) {
  // control -> audio (2 inputs) -> table -> 1 input with a gliding operand, here 0
  EngineHold hold(engine);
  for (int k = 0; k < 3; ++k) {
    char step[kObjectTextCapacity] = "_UP";
    engine.object(id)->conversate(step);
  }
}

// A random patch of `tones` tones and `constants` constant signals (adders without an input,
// whose operand glides over the first block and then settles: from then on they mark their
// blocks constant),
// with one-input adders between them (which take marks) and a recorder (which reads samples):
// every input of the recorder gets the superposition of its sources, so that no signal that a
// reader of samples needs is ever left unwritten behind its mark. The blocks are computed on
// `threads` threads, split into tasks however small the patch; returns what the recorder got.
std::vector<float> checkRandomPatch(unsigned seed, int tones, int constants, int threads = 1,
                                    int* splitBlocks = nullptr) {
  constexpr int kBlock = 64;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto below = [&](int n) { return int(random() % unsigned(n)); };

  Engine engine{builtInObjects()};
  engine.detachThreads();
  engine.useBlockThreads(threads, SplitBlocks::always);
  engine.setbuffersize(kBlock);
  engine.ensureSummingObject();
  std::vector<Node> nodes;
  std::vector<std::function<float(uint64_t)>> signals;
  const int sources = tones + constants;
  for (int s = 0; s < sources; ++s) {
    ObjectId id;
    if (s < tones) {
      const Tone& tone = addObject<Tone>(engine, id, 0.01 + 0.037 * s);
      signals.push_back([&tone](uint64_t n) { return tone.sample(n); });
    } else {
      id = engine.createObject("+");
      oneInputAdder(engine, id);
      // Over the first block the operand glides from 0, one float addition a sample.
      const float value = 0.25f * float(s + 1), step = value / float(kBlock);
      std::vector<float> glide(kBlock);
      for (float g = 0; float& x : glide) {
        x = g;
        g += step;
      }
      engine.object(id)->kin(value, 0);
      signals.push_back([value, glide](uint64_t n) { return n < kBlock ? glide[n] : value; });
    }
    std::vector<double> w(std::size_t(sources), 0.0);
    w[std::size_t(s)] = 1;
    nodes.push_back({id, w});
  }
  const int adders = below(5);
  const int inputs = 1 + below(6);
  // Adders are created first and wired in creation order, so the patch has no cycle; the
  // wires are made in random order.
  struct Wire {
    int from;  // index into nodes
    int to;    // index into nodes, or -1 - input for the recorder
  };
  std::vector<Wire> wires;
  for (int a = 0; a < adders; ++a) {
    ObjectId id = engine.createObject("+");
    oneInputAdder(engine, id);
    const int feeds = 1 + below(3);
    const int self = int(nodes.size());
    nodes.push_back({id, std::vector<double>(std::size_t(sources), 0.0)});
    for (int f = 0; f < feeds; ++f)
      wires.push_back({below(self), self});
  }
  ObjectId recorderId;
  auto& recorder = addObject<Recorder>(engine, recorderId, inputs);
  const int recorderWires = 1 + below(10);
  for (int w = 0; w < recorderWires; ++w)
    wires.push_back({below(int(nodes.size())), -1 - below(inputs)});
  std::shuffle(wires.begin(), wires.end(), random);

  std::vector<std::vector<double>> expected(std::size_t(inputs),
                                            std::vector<double>(std::size_t(sources), 0.0));
  // The weights of an adder depend on wires made later in the shuffled order; they are
  // summed once all wires are known, in creation order.
  std::vector<std::vector<int>> feedsOf(nodes.size());
  std::vector<std::pair<int, int>> recorderFeeds;
  for (const Wire& w : wires) {
    Node& from = nodes[std::size_t(w.from)];
    const int toId = w.to >= 0 ? nodes[std::size_t(w.to)].id : recorderId;
    const int toPort = w.to >= 0 ? 10 : 10 + (-1 - w.to);
    // A wire over a limit is refused and left out of the expectation.
    if (!failureText([&] { engine.newWire(from.id, 30, toId, toPort); }).empty()) continue;
    if (w.to >= 0)
      feedsOf[std::size_t(w.to)].push_back(w.from);
    else
      recorderFeeds.push_back({w.from, -1 - w.to});
  }
  for (std::size_t n = std::size_t(sources); n < nodes.size(); ++n)
    for (int from : feedsOf[n])
      for (int s = 0; s < sources; ++s)
        nodes[n].weights[std::size_t(s)] += nodes[std::size_t(from)].weights[std::size_t(s)];
  for (auto [from, input] : recorderFeeds)
    for (int s = 0; s < sources; ++s)
      expected[std::size_t(input)][std::size_t(s)] +=
          nodes[std::size_t(from)].weights[std::size_t(s)];

  std::vector<float> recorded;
  for (int block = 0; block < 4; ++block) {
    engine.computeBlock();
    if (splitBlocks && engine.activeBlockThreads() == threads) ++*splitBlocks;
    EXPECT_EQ(recorder.samples.size(), std::size_t(inputs));
    if (recorder.samples.size() != std::size_t(inputs)) return recorded;
    for (const auto& input : recorder.samples)
      recorded.insert(recorded.end(), input.begin(), input.end());
    for (int i = 0; i < inputs; ++i)
      for (int k = 0; k < kBlock; ++k) {
        double want = 0;
        for (int s = 0; s < sources; ++s)
          want += expected[std::size_t(i)][std::size_t(s)] *
                  signals[std::size_t(s)](uint64_t(block * kBlock + k));
        EXPECT_NEAR(recorder.samples[std::size_t(i)][std::size_t(k)], want, 1e-4)
            << "input " << i << " sample " << k << " block " << block;
        if (std::abs(recorder.samples[std::size_t(i)][std::size_t(k)] - want) > 1e-4)
          return recorded;
      }
  }
  return recorded;
}

TEST(Mixing, RandomPatchesRecordTheSuperpositionOfTheirSources) {
  for (unsigned seed = 1; seed <= 150; ++seed) {
    checkRandomPatch(seed, 1 + int(seed % 4), 0);
    if (HasFatalFailure()) return;
  }
}

TEST(Mixing, RandomPatchesWithConstantSignalsRecordTheirSuperposition) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    checkRandomPatch(seed, int(seed % 3), 1 + int(seed / 3 % 3));
    if (HasFatalFailure()) return;
  }
}

// The two cases in which the sums used to reach the wrong inputs.
// The same random patches on 1 to 8 threads: every sample the same bits as on one.
TEST(Mixing, RandomPatchesComputeTheSameBitsOnOneToEightThreads) {
  int split = 0;  // blocks that ran as tasks on all the threads
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const int tones = 1 + int(seed % 4), constants = int(seed / 2 % 3);
    const std::vector<float> one = checkRandomPatch(seed, tones, constants, 1);
    for (int threads = 2; threads <= 8; ++threads) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const std::vector<float> many = checkRandomPatch(seed, tones, constants, threads, &split);
      ASSERT_EQ(many.size(), one.size());
      EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0);
    }
  }
  EXPECT_GT(split, 40 * 7 * 4 / 2);
}

TEST(Mixing, AFanOutAfterASumStillCarriesTheSourceAlone) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  engine.ensureSummingObject();
  ObjectId t, s, rec;
  addObject<ConstantSource>(engine, t, 1.0f);
  addObject<ConstantSource>(engine, s, 10.0f);
  ObjectId adder = engine.createObject("+");
  oneInputAdder(engine, adder);
  auto& r = addObject<Recorder>(engine, rec, 3);
  engine.newWire(t, 30, rec, 10);
  engine.newWire(t, 30, rec, 11);
  engine.newWire(s, 30, rec, 10);
  engine.newWire(s, 30, adder, 10);
  engine.newWire(adder, 30, rec, 12);
  engine.computeBlock();
  EXPECT_EQ(r.samples[0][0], 11.0f);
  EXPECT_EQ(r.samples[1][0], 1.0f);
  EXPECT_EQ(r.samples[2][0], 10.0f);  // S alone, not T + S
}

TEST(Mixing, ThreeWiresFromOneOutputIntoOneInputGiveThreeTimesTheSignal) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  engine.ensureSummingObject();
  ObjectId src, rec;
  addObject<ConstantSource>(engine, src, 0.5f);
  auto& r = addObject<Recorder>(engine, rec, 1);
  for (int k = 0; k < 3; ++k)
    engine.newWire(src, 30, rec, 10);
  engine.computeBlock();
  EXPECT_EQ(r.samples[0][0], 1.5f);
}

// A source of reproducible noise whose magnitudes span six decades, so that adding its blocks
// in any other order than the planned one changes the bits of the sum.
class Noise : public ObjectBase {
 public:
  explicit Noise(uint32_t seed) : seed_(seed) { setPorts(0, 1, 0, 0); }
  bool isAudioSource() override { return true; }
  void process(float**, float** out) override {
    for (int k = 0; k < blockSize; ++k)
      out[0][k] = sample(n_ + uint64_t(k));
    n_ += uint64_t(blockSize);
  }
  float sample(uint64_t n) const {
    // splitmix64 of (seed, n): a mantissa in [-1, 1) and a decade from 1e-3 to 1e3
    uint64_t z = (uint64_t(seed_) << 32 | (n & 0xffffffffu)) + 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    z ^= z >> 31;
    const float mantissa = float(int32_t(uint32_t(z))) * 0x1p-31f;
    return mantissa * std::pow(10.0f, float(int((z >> 32) % 7) - 3));
  }

 private:
  uint32_t seed_;
  uint64_t n_ = 0;
};

bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The float sum of signals in the order the wires deliver them, as the engine adds them: in
// groups of 64, left to right within each, then the groups' sums left to right.
float sumInGroups(const std::vector<const Noise*>& signals, uint64_t n) {
  constexpr std::size_t kGroup = 64;
  float sum = 0;
  for (std::size_t g = 0; g < signals.size(); g += kGroup) {
    float group = signals[g]->sample(n);
    for (std::size_t j = g + 1; j < std::min(signals.size(), g + kGroup); ++j)
      group += signals[j]->sample(n);
    sum = g == 0 ? group : sum + group;
  }
  return sum;
}

// Fan-ins of 1 to 300 wires: sources in creation order, some wired twice into the input, some
// also read by a second input (so that the sum cannot always go into a buffer of its own). The
// input holds the float sum in the order the wires deliver (sumInGroups), bit for bit.
TEST(Mixing, ManyWiresIntoOneInputAddInDeliveryOrderBitForBit) {
  constexpr int kBlock = 37;  // not a multiple of the summing passes
  std::mt19937 random(7);
  for (int wires = 1; wires <= 300; wires += wires < 40 ? 1 : 13) {
    SCOPED_TRACE("wires " + std::to_string(wires));
    Engine engine{builtInObjects()};
    engine.detachThreads();
    engine.setbuffersize(kBlock);
    engine.ensureSummingObject();
    ObjectId rec;
    auto& recorder = addObject<Recorder>(engine, rec, 2);
    std::vector<const Noise*> order;  // the signals of input 0, in delivery order
    std::vector<const Noise*> second;
    for (int made = 0; made < wires;) {
      ObjectId id;
      const Noise& source = addObject<Noise>(engine, id, uint32_t(random()));
      const int twice = random() % 5 == 0 && made + 2 <= wires ? 2 : 1;
      for (int k = 0; k < twice; ++k) {
        engine.newWire(id, 30, rec, 10);
        order.push_back(&source);
      }
      if (random() % 3 == 0) {
        engine.newWire(id, 30, rec, 11);
        second.push_back(&source);
      }
      made += twice;
    }
    for (int block = 0; block < 2; ++block) {
      engine.computeBlock();
      for (int k = 0; k < kBlock; ++k) {
        const uint64_t n = uint64_t(block * kBlock + k);
        const float want = sumInGroups(order, n);
        ASSERT_TRUE(sameBits(recorder.samples[0][std::size_t(k)], want))
            << "sample " << k << " block " << block << ": " << recorder.samples[0][std::size_t(k)]
            << " instead of " << want;
        const float alsoWant = second.empty() ? 0.0f : sumInGroups(second, n);
        ASSERT_TRUE(sameBits(recorder.samples[1][std::size_t(k)], alsoWant)) << "sample " << k;
      }
    }
  }
}

// The summing pass itself, for every count of inputs one call takes and lengths around its
// passes, apart and with the output in the place of any input.
TEST(Mixing, SumBlocksAddsLeftToRightApartAndInPlace) {
  atEveryVectorTarget([&] {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    for (int count = 1; count <= kMaxPorts; ++count)
      for (int n : {1, 5, 15, 16, 17, 33, 512, 1023})
        for (int place = -1; place < count; ++place) {
          SCOPED_TRACE(::testing::Message()
                       << count << " inputs, " << n << " samples, output at " << place);
          std::vector<std::vector<float>> blocks(static_cast<std::size_t>(count),
                                                 std::vector<float>(static_cast<std::size_t>(n)));
          for (auto& b : blocks)
            for (float& x : b)
              x = value(random) * (random() % 2 ? 1e-3f : 1.0f);
          std::vector<float> want(static_cast<std::size_t>(n));
          for (int k = 0; k < n; ++k) {
            want[std::size_t(k)] = blocks[0][std::size_t(k)];
            for (int j = 1; j < count; ++j)
              want[std::size_t(k)] += blocks[std::size_t(j)][std::size_t(k)];
          }
          std::vector<float> apart(std::size_t(n), -1.0f);
          std::vector<const float*> in;
          for (auto& b : blocks)
            in.push_back(b.data());
          float* out = place < 0 ? apart.data() : blocks[std::size_t(place)].data();
          sumBlocks(in.data(), count, out, n);
          EXPECT_EQ(std::memcmp(out, want.data(), std::size_t(n) * sizeof(float)), 0);
        }
  });
}

}  // namespace
}  // namespace vek::test
