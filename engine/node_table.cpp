/*
 * Uses object ids as slot indexes. nextId only looks up the lowest free slot; put occupies it, and
 * take frees it and hands the record to the caller.
 */
#include "engine/node_table.h"

#include <algorithm>

#include "engine/failure.h"

namespace vek {

ObjectId NodeTable::nextId() const {
  const std::size_t slot = empty_.empty() ? slots_.size() : *empty_.begin();
  if (slot >= std::size_t(kMaxObjects)) fail("Engine:: too many objects in this patch.");
  return ObjectId(slot);
}

void NodeTable::put(std::unique_ptr<NodeRecord> record) {
  const ObjectId slot = record->id;
  // Ids skipped by a record beyond the end become free: with 3 slots and id 5, slots 3 and 4 enter
  // empty_.
  if (slot >= slots_.size()) {
    for (std::size_t k = slots_.size(); k < slot; ++k)
      empty_.insert(ObjectId(k));
    slots_.resize(std::size_t(slot) + 1);
  }
  if (!slots_[slot]) {
    ++live_;
    empty_.erase(slot);
  }
  slots_[slot] = std::move(record);
}

std::unique_ptr<NodeRecord> NodeTable::take(ObjectId id) {
  if (id >= slots_.size() || !slots_[id]) return nullptr;
  --live_;
  empty_.insert(id);
  return std::move(slots_[id]);
}

void NodeList::add(NodeRecord* n) {
  if (contains(n)) return;
  if (n->id >= member_.size()) member_.resize(std::size_t(n->id) + 1);
  member_[n->id] = true;
  items_.push_back(n);
}

bool NodeList::remove(NodeRecord* n) {
  if (!contains(n)) return false;
  member_[n->id] = false;
  const auto at = std::find(items_.rbegin(), items_.rend(), n);
  // base() of a reverse iterator points one past its element, hence the step before erasing.
  items_.erase(std::next(at).base());
  return true;
}

}  // namespace vek
