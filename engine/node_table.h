#pragma once
// The node table: one record per object, indexed by object id. A deleted object leaves an empty
// slot; a new object fills the lowest empty slot, else the table grows at the end. Beside it,
// the engine's ordered lists of nodes and the index of which objects wire into which, so that
// loading, deleting and clearing a patch cost per object and wire, not per object in the patch.
// Changed only by the command thread while the engine threads are held.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "engine/node_record.h"

namespace vek {

class NodeTable {
 public:
  // Null for an id that names no object, whatever its value.
  NodeRecord* find(int id) const {
    return id >= 0 && std::size_t(id) < slots_.size() ? slots_[std::size_t(id)].get() : nullptr;
  }
  // The id the next object gets. Throws Failure when the table is full.
  ObjectId nextId() const;
  void put(std::unique_ptr<NodeRecord> record);
  std::unique_ptr<NodeRecord> take(ObjectId id);
  void clear() {
    slots_.clear();
    empty_.clear();
    live_ = 0;
  }

  int highestId() const { return int(slots_.size()) - 1; }
  std::size_t liveCount() const { return live_; }

  // Every live record, in id order.
  template <class Visit>
  void forEach(Visit visit) const {
    for (const auto& slot : slots_)
      if (slot) visit(*slot);
  }

 private:
  std::vector<std::unique_ptr<NodeRecord>> slots_;
  std::set<ObjectId> empty_;  // the empty slots below slots_.size()
  std::size_t live_ = 0;
};

// A list of nodes in the order they were added, each at most once, with membership known at
// once by id. Removal keeps the order; it searches from the end, where the newest nodes are, so
// that deleting a patch from its highest id down costs nothing per node.
class NodeList {
 public:
  const std::vector<NodeRecord*>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }

  bool contains(const NodeRecord* n) const { return n->id < member_.size() && member_[n->id]; }
  // Appends `n` unless it is in the list already.
  void add(NodeRecord* n);
  // Whether `n` was in the list.
  bool remove(NodeRecord* n);
  void clear() {
    items_.clear();
    member_.clear();
  }

 private:
  std::vector<NodeRecord*> items_;
  std::vector<bool> member_;  // by id
};

// For every object, the objects that have at least one wire into it (itself included), in id
// order. The wires themselves live only in the sources' wire tables.
class WireSources {
 public:
  void add(ObjectId to, ObjectId from) { pairs_.insert(key(to, from)); }
  void remove(ObjectId to, ObjectId from) { pairs_.erase(key(to, from)); }
  void clear() { pairs_.clear(); }

  // Calls visit(from) for every source of `to`, in ascending id.
  template <class Visit>
  void forEachSourceOf(ObjectId to, Visit visit) const {
    auto at = pairs_.lower_bound(key(to, 0));
    while (at != pairs_.end() && (*at >> 16) == to) {
      const auto from = ObjectId(*at & 0xffff);
      ++at;
      visit(from);
    }
  }

 private:
  static uint32_t key(ObjectId to, ObjectId from) { return uint32_t(to) << 16 | from; }
  std::set<uint32_t> pairs_;
};

}  // namespace vek
