#pragma once
// Table references and the process-wide registry that issues and checks them.
//
// A reference travels along control wires as 32 bits in place of a float. It is a handle
// (slot index and a generation count), never a pointer: a receiver never trusts a value, it
// looks it up here. Handles read as floats are huge positive normal numbers (8.5e37 and up):
// never 0, never NaN, infinite or denormal, so no float rule or denormal flushing can alter
// them. The registry shares ownership of its tables with the inputs that hold them, so a
// table an input still holds outlives its object.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/numeric.h"
#include "tables/table.h"

namespace vek {

using TableHandle = uint32_t;

class TableRegistry {
 public:
  static constexpr int kCapacity = 1024;

  // Command thread. Registers a table and returns its handle; throws Failure when kCapacity
  // tables are registered already.
  TableHandle add(std::shared_ptr<Table> table);
  // Any thread but the audio thread. Null for 0, for a value that is no handle and for the
  // handle of a removed table.
  std::shared_ptr<Table> lookup(TableHandle handle) const;
  std::shared_ptr<Table> lookup(float value) const { return lookup(floatToBits(value)); }
  // Command thread. Forgets the table of `handle`; unknown and already removed handles are
  // ignored, so the engine and the owning object may both remove. The table itself lives on
  // while an input holds it.
  void remove(TableHandle handle);
  int count() const;

  static float asValue(TableHandle handle) { return bitsToFloat(handle); }

 private:
  struct Slot {
    std::shared_ptr<Table> table;
    uint32_t generation = 0;
  };

  mutable std::mutex mutex_;
  Slot slots_[kCapacity];
  int count_ = 0;
  int nextFree_ = 0;  // where the search for a free slot starts
};

// The one registry of the process.
TableRegistry& tableRegistry();

// The standard table input: the behaviour of every input that accepts a table reference.
// Wherever kin runs, the audio thread included.
class TableInput {
 public:
  enum class Outcome {
    cleared,   // 0.0 arrived: the input holds no table
    refused,   // not a table: the previous table is kept
    replaced,  // a different table replaced the one held
    taken,     // the input took the table (or kept the same one)
  };

  // Steps 1 to 4 without raising: the caller raises its own texts.
  Outcome take(float value);
  // Steps 1 to 4 with the object's texts: refuses notATable and keeps the old table, or takes
  // the new table and then refuses twoOrMore (refuse(): false on the audio thread, else a throw).
  bool accept(float value, const char* notATable, const char* twoOrMore);
  void clear() { table_.reset(); }

  const std::shared_ptr<Table>& table() const { return table_; }
  Table* get() const { return table_.get(); }
  explicit operator bool() const { return table_ != nullptr; }

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace vek
