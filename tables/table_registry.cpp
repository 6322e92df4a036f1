#include "tables/table_registry.h"

#include "engine/failure.h"

namespace vek {

namespace {

// Handles are kHandleBase + (generation << 10 | slot): 24 bits above the bit pattern of
// 2^126, so that every handle is a positive normal float below FLT_MAX.
constexpr uint32_t kHandleBase = 0x7E800000u;
constexpr uint32_t kSlotBits = 10;
constexpr uint32_t kGenerationMask = (1u << 14) - 1;
static_assert(TableRegistry::kCapacity == 1 << kSlotBits);
static_assert(kHandleBase + ((kGenerationMask << kSlotBits) | (TableRegistry::kCapacity - 1)) ==
              0x7F7FFFFFu);

}  // namespace

TableHandle TableRegistry::add(std::shared_ptr<Table> table) {
  std::lock_guard hold(mutex_);
  if (count_ >= kCapacity)
    fail("Error: too many tables: at most 1024 can exist at once. Delete a table first.");
  // Round robin over the slots, so that a freed slot (and its handle) is reused as late as
  // possible.
  int slot = nextFree_;
  while (slots_[slot].table)
    slot = (slot + 1) % kCapacity;
  slots_[slot].table = std::move(table);
  nextFree_ = (slot + 1) % kCapacity;
  ++count_;
  return kHandleBase + (slots_[slot].generation << kSlotBits | uint32_t(slot));
}

std::shared_ptr<Table> TableRegistry::lookup(TableHandle handle) const {
  if (handle < kHandleBase) return nullptr;
  uint32_t code = handle - kHandleBase;
  uint32_t slot = code & (kCapacity - 1);
  uint32_t generation = code >> kSlotBits;
  if (generation > kGenerationMask) return nullptr;
  std::lock_guard hold(mutex_);
  const Slot& s = slots_[slot];
  return s.generation == generation ? s.table : nullptr;
}

void TableRegistry::remove(TableHandle handle) {
  std::shared_ptr<Table> released;
  {
    std::lock_guard hold(mutex_);
    if (handle < kHandleBase) return;
    uint32_t code = handle - kHandleBase;
    Slot& s = slots_[code & (kCapacity - 1)];
    if (!s.table || s.generation != code >> kSlotBits) return;
    released = std::move(s.table);
    s.generation = (s.generation + 1) & kGenerationMask;
    --count_;
  }
  // The last reference, if it was ours, goes here, outside the registry's lock.
}

int TableRegistry::count() const {
  std::lock_guard hold(mutex_);
  return count_;
}

TableRegistry& tableRegistry() {
  static TableRegistry registry;
  return registry;
}

TableInput::Outcome TableInput::take(float value) {
  if (value == 0.0f) {
    table_.reset();
    return Outcome::cleared;
  }
  std::shared_ptr<Table> table = tableRegistry().lookup(value);
  if (!table) return Outcome::refused;
  bool replaced = table_ && table_ != table;
  table_ = std::move(table);
  return replaced ? Outcome::replaced : Outcome::taken;
}

bool TableInput::accept(float value, const char* notATable, const char* twoOrMore) {
  switch (take(value)) {
    case Outcome::refused:
      return refuse(notATable);
    case Outcome::replaced:
      return refuse(twoOrMore);
    case Outcome::cleared:
    case Outcome::taken:
      return true;
  }
  return true;
}

}  // namespace vek
