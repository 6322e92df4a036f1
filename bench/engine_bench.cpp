// Engine overhead for 10,000 trivial objects as a chain and as a fan: planning the schedule after
// a change (command thread), the first block after it and a replayed block (audio thread); and
// the "_kin=" round trip over pipes while blocks run.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/object_base.h"
#include "host/object_library.h"
#include "platform/clock.h"
#include "tests/support/engine_process.h"

namespace {

using namespace vek;

// Does no work, so that the figures are the engine's own cost per object.
class Trivial final : public ObjectBase {
 public:
  Trivial(int ins, int outs, bool source) : source_(source) { setPorts(ins, outs, 0, 0); }
  bool isAudioSource() override { return source_; }
  void process(float**, float** out) override {
    if (audioOutCount) out[0][0] = 0;
  }

 private:
  bool source_;
};

ObjectId add(Engine& e, int ins, int outs, bool source = false) {
  ObjectId id = e.nextId();
  return e.adopt(id, std::make_unique<Trivial>(ins, outs, source));
}

struct Figures {
  double planMs;
  double firstBlockMs;
  double replayNsPerObject;
};

Figures measure(Engine& e, int objects) {
  double plan = 1e30, first = 1e30;
  for (int k = 0; k < 5; ++k) {
    uint64_t t0 = monotonicNs();
    e.pauseBoth();  // a structural change: the schedule is planned anew
    e.resumeBoth();
    uint64_t t1 = monotonicNs();
    e.computeBlock();
    plan = std::min(plan, double(t1 - t0) / 1e6);
    first = std::min(first, double(monotonicNs() - t1) / 1e6);
  }
  const int blocks = 2000;
  for (int k = 0; k < 100; ++k)
    e.computeBlock();
  uint64_t t0 = monotonicNs();
  for (int k = 0; k < blocks; ++k)
    e.computeBlock();
  double replay = double(monotonicNs() - t0) / blocks / objects;
  return {plan, first, replay};
}

void print(const char* shape, int n, const Figures& f) {
  std::printf(
      "%s of %d objects: planning %.3f ms (command thread), first block after it %.3f ms, "
      "replay %.2f ns per object\n",
      shape, n, f.planMs, f.firstBlockMs, f.replayNsPerObject);
}

void chainAndFan() {
  const int n = 10000;
  {
    Engine e{builtInObjects()};
    e.detachThreads();
    e.loadOn();
    ObjectId prev = add(e, 0, 1, true);
    for (int k = 1; k < n - 1; ++k) {
      ObjectId next = add(e, 1, 1);
      e.newWire(prev, 30, next, 10);
      prev = next;
    }
    e.newWire(prev, 30, add(e, 1, 0), 10);
    e.resumeBoth();
    print("chain", n, measure(e, n));
  }
  {
    Engine e{builtInObjects()};
    e.detachThreads();
    e.loadOn();
    // A tree in which every object feeds five others.
    std::vector<ObjectId> ids{add(e, 0, 1, true)};
    for (std::size_t parent = 0; ids.size() < std::size_t(n); ++parent)
      for (int c = 0; c < 5 && ids.size() < std::size_t(n); ++c) {
        ObjectId child = add(e, 1, 1);
        e.newWire(ids[parent], 30, child, 10);
        ids.push_back(child);
      }
    e.resumeBoth();
    print("fan", n, measure(e, n));
  }
}

void kinRoundTrip() {
  test::EngineProcess engine;
  engine.ask("_newobj=fader");
  engine.ask("_newobj=float");
  engine.ask("_newwire=0,40,1,20");
  engine.ask("_open");
  std::vector<double> us;
  for (int k = 0; k < 5000; ++k) {
    std::string request = "_kin=0," + std::to_string(1065353216 + k);
    uint64_t t0 = monotonicNs();
    engine.ask(request);
    us.push_back(double(monotonicNs() - t0) / 1e3);
  }
  std::sort(us.begin(), us.end());
  std::printf(
      "\"_kin=\" round trip over pipes while processing runs: median %.1f us, 99th percentile %.1f "
      "us\n",
      us[us.size() / 2], us[us.size() * 99 / 100]);
  engine.ask("_close");
}

}  // namespace

int main() {
  chainAndFan();
  kinRoundTrip();
  return 0;
}
