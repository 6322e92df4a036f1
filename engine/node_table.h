#pragma once
// The node table: one record per object, indexed by object id. A deleted object leaves an empty
// slot; a new object fills the lowest empty slot, else the table grows at the end. Changed only
// by the command thread while the engine threads are held.
#include <memory>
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
  std::size_t live_ = 0;
};

}  // namespace vek
