#include "engine/node_table.h"

#include "engine/failure.h"

namespace vek {

ObjectId NodeTable::nextId() const {
  std::size_t slot = 0;
  while (slot < slots_.size() && slots_[slot])
    ++slot;
  if (slot >= std::size_t(kMaxObjects)) fail("Engine:: too many objects in this patch.");
  return ObjectId(slot);
}

void NodeTable::put(std::unique_ptr<NodeRecord> record) {
  const std::size_t slot = record->id;
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  if (!slots_[slot]) ++live_;
  slots_[slot] = std::move(record);
}

std::unique_ptr<NodeRecord> NodeTable::take(ObjectId id) {
  if (id >= slots_.size() || !slots_[id]) return nullptr;
  --live_;
  return std::move(slots_[id]);
}

}  // namespace vek
