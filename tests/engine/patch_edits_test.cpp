// Deleting and clearing in large generated patches: ids handed out, the signals and control
// values that still reach the remaining objects, and the deletion notices; the lists and the
// buffer pool that keep these edits cheap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/buffer_pool.h"
#include "engine/node_table.h"
#include "engine/presets.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

class PatchEdits : public ::testing::Test {
 protected:
  PatchEdits() { engine.detachThreads(); }
  Engine engine{test::engineObjects()};
  std::mt19937 random{20261218};

  int draw(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }
};

TEST_F(PatchEdits, NewObjectsTakeTheLowestFreeIdOverGeneratedDeletions) {
  std::set<int> live;
  for (int step = 0; step < 4000; ++step) {
    if (live.empty() || draw(3) > 0) {
      int lowestFree = 0;
      while (live.count(lowestFree))
        ++lowestFree;
      ObjectId id;
      addObject<Probe>(engine, id);
      ASSERT_EQ(id, lowestFree) << "step " << step;
      live.insert(id);
    } else {
      auto victim = live.begin();
      std::advance(victim, draw(int(live.size())));
      engine.deleteObject(*victim);
      live.erase(victim);
    }
  }
  for (int id = 0; id <= engine.highestId(); ++id)
    EXPECT_EQ(engine.objectExists(id), live.count(id) == 1) << id;
}

TEST_F(PatchEdits, AfterClearingIdsStartAgainAtZeroAndTheNewPatchWorks) {
  engine.loadOn();
  for (int k = 0; k < 3000; ++k) {
    ObjectId source, probe;
    addObject<ConstantSource>(engine, source, float(k));
    addObject<Probe>(engine, probe);
    engine.newWire(source, 30, probe, 10);
    if (k > 0) engine.newWire(source - 2, 30, probe, 10);
  }
  engine.loadOff();
  engine.deleteAll();
  for (int id = 0; id <= engine.highestId(); ++id)
    ASSERT_FALSE(engine.objectExists(id)) << id;
  EXPECT_EQ(engine.scheduleLength(), 0u);

  // The cleared ids again, wired the other way round: probes first, sources after.
  std::vector<Probe*> probes;
  for (int expected = 0; expected < 4; ++expected) {
    ObjectId id;
    probes.push_back(&addObject<Probe>(engine, id));
    EXPECT_EQ(id, expected);
  }
  ObjectId first, second;
  addObject<ConstantSource>(engine, first, 1.0f);
  addObject<ConstantSource>(engine, second, 2.0f);
  EXPECT_EQ(first, 4);
  for (int p = 0; p < 4; ++p)
    engine.newWire(first, 30, p, 10);
  engine.newWire(second, 30, 0, 10);
  engine.computeBlock();
  EXPECT_EQ(probes[0]->first[0], 3.0f);
  EXPECT_EQ(probes[3]->first[0], 1.0f);
  // Deleting in the new patch finds only its own wires.
  engine.deleteObject(first);
  engine.deleteObject(2);
  engine.computeBlock();
  EXPECT_EQ(probes[0]->first[0], 2.0f);
  EXPECT_EQ(probes[1]->calls, 1);
}

// A generated audio patch: sources, gains and probes, wired from older objects to newer ones
// only, so that every signal is a sum of products that a small model computes.
class AudioModel {
 public:
  enum class Role { Source, Gain, Probe };
  struct Node {
    Role role;
    float factor;  // the source's value or the gain's factor
  };
  struct Wire {
    int from, to, input;
  };

  std::map<int, Node> nodes;
  std::vector<Wire> wires;

  // Every object's input: the sum of the signals of all wires into it.
  std::map<int, double> inputs() const {
    std::map<int, double> in;
    for (const auto& [id, n] : nodes)
      input(id, in);
    return in;
  }
  double input(int id, std::map<int, double>& known) const {
    if (auto at = known.find(id); at != known.end()) return at->second;
    double sum = 0;
    for (const Wire& w : wires) {
      if (w.to != id) continue;
      const Node& from = nodes.at(w.from);
      sum += from.role == Role::Source ? from.factor : input(w.from, known) * from.factor;
    }
    return known[id] = sum;
  }
  bool fed(int id) const {
    for (const Wire& w : wires)
      if (w.to == id) return true;
    return false;
  }
  void erase(int id) {
    nodes.erase(id);
    std::erase_if(wires, [&](const Wire& w) { return w.from == id || w.to == id; });
  }
};

TEST_F(PatchEdits, DeletingAmongManyObjectsLeavesTheOtherSignalsRight) {
  AudioModel model;
  std::vector<int> ids;
  for (int k = 0; k < 400; ++k) {
    ObjectId id;
    const int kind = k < 20 ? 0 : draw(3);
    if (kind == 0) {
      const float value = float(draw(8) + 1);
      addObject<ConstantSource>(engine, id, value);
      model.nodes[id] = {AudioModel::Role::Source, value};
    } else if (kind == 1) {
      const float factor = draw(2) ? 0.5f : 2.0f;
      addObject<Gain>(engine, id, factor);
      model.nodes[id] = {AudioModel::Role::Gain, factor};
    } else {
      addObject<Probe>(engine, id);
      model.nodes[id] = {AudioModel::Role::Probe, 0};
    }
    ids.push_back(id);
  }
  std::map<int, int> wiresOut;
  for (int k = 0; k < 900; ++k) {
    const int a = draw(int(ids.size())), b = draw(int(ids.size()));
    const int from = ids[std::size_t(std::min(a, b))], to = ids[std::size_t(std::max(a, b))];
    if (from == to || model.nodes[from].role == AudioModel::Role::Probe ||
        model.nodes[to].role == AudioModel::Role::Source || wiresOut[from] == 5)
      continue;
    engine.newWire(from, 30, to, 10);
    model.wires.push_back({from, to, 0});
    ++wiresOut[from];
  }

  auto check = [&](const std::string& when) {
    engine.computeBlock();
    const std::map<int, double> expected = model.inputs();
    for (const auto& [id, node] : model.nodes) {
      if (node.role != AudioModel::Role::Probe || !model.fed(id)) continue;
      const auto& probe = dynamic_cast<Probe&>(*engine.object(id));
      const double e = expected.at(id);
      ASSERT_NEAR(probe.first[0], e, 1e-5 * std::max(1.0, std::abs(e)))
          << "probe " << id << " " << when;
      ASSERT_TRUE(probe.all[0]);
    }
  };
  check("before any deletion");
  for (int k = 0; k < 120; ++k) {
    auto victim = model.nodes.begin();
    std::advance(victim, draw(int(model.nodes.size())));
    const int id = victim->first;
    engine.deleteObject(id);
    model.erase(id);
    ASSERT_FALSE(engine.objectExists(id));
    check("after deleting " + std::to_string(id));
    if (k % 3 == 0) {
      // A freed id again, fed by a new source: no wire of the object that had the id leads
      // to the newcomer.
      ObjectId reused, source;
      addObject<Probe>(engine, reused);
      ASSERT_EQ(model.nodes.count(reused), 0u);
      model.nodes[reused] = {AudioModel::Role::Probe, 0};
      addObject<ConstantSource>(engine, source, 16.0f);
      model.nodes[source] = {AudioModel::Role::Source, 16.0f};
      engine.newWire(source, 30, reused, 10);
      model.wires.push_back({source, reused, 0});
      check("after reusing " + std::to_string(reused));
    }
  }
}

TEST_F(PatchEdits, DeletingAmongManyObjectsLeavesTheOtherControlWiresRight) {
  // A tree of relays that pass every value on: each relay hangs from one of the eight made
  // before it, so a value sent from the first relay reaches exactly those whose chain up to it
  // is whole.
  const int relays = 300;
  std::vector<ControlRelay*> relay(relays);
  std::vector<std::vector<int>> next(relays);
  std::vector<int> wiresOut(relays * 2, 0);
  for (int k = 0; k < relays; ++k) {
    ObjectId id;
    relay[std::size_t(k)] = &addObject<ControlRelay>(engine, id, 3, 2);
    ASSERT_EQ(id, k);
    if (k == 0) continue;
    int from, output;
    do {
      from = std::max(0, k - 1 - draw(8));
      output = draw(2);
    } while (wiresOut[std::size_t(2 * from + output)] == 5);
    ++wiresOut[std::size_t(2 * from + output)];
    engine.newWire(from, 40 + output, k, 20 + draw(3));
    next[std::size_t(from)].push_back(k);
  }
  std::set<int> deleted;
  for (int round = 0; round < 40; ++round) {
    int victim;
    do
      victim = 1 + draw(relays - 1);
    while (deleted.count(victim));
    engine.deleteObject(victim);
    deleted.insert(victim);

    std::vector<long> paths(relays, 0);
    paths[0] = 1;
    for (int from = 0; from < relays; ++from)
      if (!deleted.count(from))
        for (int to : next[std::size_t(from)])
          if (!deleted.count(to)) paths[std::size_t(to)] += paths[std::size_t(from)];
    for (int k = 0; k < relays; ++k)
      if (!deleted.count(k)) relay[std::size_t(k)]->arrivals.clear();
    engine.enqueueControl(0);
    engine.runControlCycle();
    for (int k = 1; k < relays; ++k)
      if (!deleted.count(k))
        ASSERT_EQ(long(relay[std::size_t(k)]->arrivals.size()), paths[std::size_t(k)])
            << "relay " << k << " after deleting " << victim;
  }
}

// Stands in for a presetManager: records the deletion notices it is sent.
class NoticeLog : public ObjectBase {
 public:
  NoticeLog(std::vector<std::pair<int, int>>& log, int name) : log_(log), name_(name) {}
  bool kin(float value, int port) override {
    if (value == kDeletionNotice) log_.push_back({name_, port});
    return false;
  }

 private:
  std::vector<std::pair<int, int>>& log_;
  int name_;
};

TEST_F(PatchEdits, EveryPresetManagerHearsOfEveryDeletionInIdOrder) {
  std::vector<std::pair<int, int>> log;  // (manager, deleted id)
  for (int id = 0; id < 10; ++id) {
    if (id == 2 || id == 6)
      engine.adopt(engine.nextId(), std::make_unique<NoticeLog>(log, id), kPresetManagerNode);
    else
      engine.adopt(engine.nextId(), std::make_unique<Probe>());
  }
  engine.deleteObject(4);
  EXPECT_EQ(log, (std::vector<std::pair<int, int>>{{2, 4}, {6, 4}}));
  log.clear();
  engine.deleteAll();
  // From the highest id down; a manager hears no notice of itself, nor any after it went.
  EXPECT_EQ(log, (std::vector<std::pair<int, int>>{
                     {2, 9}, {6, 9}, {2, 8}, {6, 8}, {2, 7}, {6, 7}, {2, 6}, {2, 5}, {2, 3}}));
}

TEST(NodeList, KeepsTheOrderOfAddingOverGeneratedEdits) {
  std::vector<std::unique_ptr<NodeRecord>> records;
  for (int id = 0; id < 64; ++id) {
    records.push_back(std::make_unique<NodeRecord>());
    records.back()->id = ObjectId(id * 3);  // sparse ids
  }
  std::mt19937 random{7};
  NodeList list;
  std::vector<NodeRecord*> model;
  for (int step = 0; step < 20000; ++step) {
    NodeRecord* n = records[random() % records.size()].get();
    const bool present = std::find(model.begin(), model.end(), n) != model.end();
    ASSERT_EQ(list.contains(n), present);
    if (random() % 2) {
      list.add(n);
      if (!present) model.push_back(n);
    } else {
      EXPECT_EQ(list.remove(n), present);
      std::erase(model, n);
    }
    ASSERT_EQ(list.items(), model) << "step " << step;
  }
}

TEST(BufferPool, HandsOutTheLowestFreeBufferOverGeneratedUse) {
  std::mt19937 random{11};
  BufferPool pool;
  std::vector<int> model{0};  // readers per buffer; entry 0 is the silent buffer
  for (int round = 0; round < 20; ++round) {
    pool.releaseAll();
    std::fill(model.begin(), model.end(), 0);
    for (int step = 0; step < 2000; ++step) {
      std::vector<uint16_t> held;
      for (std::size_t b = 1; b < model.size(); ++b)
        if (model[b] > 0) held.push_back(uint16_t(b));
      const unsigned action = random() % 3;
      if (action == 0 || held.empty()) {
        const auto lowest = std::find(model.begin() + 1, model.end(), 0);
        const auto expected = uint16_t(lowest - model.begin());
        ASSERT_EQ(pool.alloc(), expected) << "round " << round << " step " << step;
        if (lowest == model.end())
          model.push_back(1);
        else
          *lowest = 1;
      } else {
        const uint16_t b = held[random() % held.size()];
        if (action == 1) {
          pool.hold(b);
          ++model[b];
        } else {
          pool.drop(b);
          --model[b];
        }
      }
    }
  }
}

}  // namespace
}  // namespace vek::test
