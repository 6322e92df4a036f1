// Every wire delivers its source's signal, whatever the order of wires, fan-outs and sums:
// random patches of sources, one-input adders and a multi-input recorder, whose recordings are
// compared with the superposition computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "host/object_library.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

// A source whose signal the test can compute: sin of a frequency of its own, per sample index.
class Tone : public ObjectBase {
 public:
  explicit Tone(double cyclesPerSample) : step_(cyclesPerSample) { setPorts(0, 1, 0, 0); }
  bool isAudioSource() override { return true; }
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

// Keeps every sample of each input of the last block.
class Recorder : public ObjectBase {
 public:
  explicit Recorder(int inputs) { setPorts(inputs, 0, 0, 0); }
  void process(float** in, float**) override {
    samples.resize(std::size_t(audioInCount));
    for (int i = 0; i < audioInCount; ++i)
      samples[std::size_t(i)].assign(in[i], in[i] + blockSize);
  }
  std::vector<std::vector<float>> samples;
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

TEST(Mixing, RandomPatchesRecordTheSuperpositionOfTheirSources) {
  constexpr int kBlock = 64;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto below = [&](int n) { return int(random() % unsigned(n)); };

    Engine engine{builtInObjects()};
    engine.detachThreads();
    engine.setbuffersize(kBlock);
    engine.ensureSummingObject();
    std::vector<Node> nodes;
    std::vector<Tone*> tones;
    const int sources = 1 + below(4);
    for (int s = 0; s < sources; ++s) {
      ObjectId id;
      tones.push_back(&addObject<Tone>(engine, id, 0.01 + 0.037 * s));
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

    for (int block = 0; block < 3; ++block) {
      engine.computeBlock();
      ASSERT_EQ(recorder.samples.size(), std::size_t(inputs));
      for (int i = 0; i < inputs; ++i)
        for (int k = 0; k < kBlock; ++k) {
          double want = 0;
          for (int s = 0; s < sources; ++s)
            want += expected[std::size_t(i)][std::size_t(s)] *
                    tones[std::size_t(s)]->sample(uint64_t(block * kBlock + k));
          ASSERT_NEAR(recorder.samples[std::size_t(i)][std::size_t(k)], want, 1e-4)
              << "input " << i << " sample " << k << " block " << block;
        }
    }
  }
}

// The two cases in which the sums used to reach the wrong inputs.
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

}  // namespace
}  // namespace vek::test
