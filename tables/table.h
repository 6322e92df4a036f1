#pragma once
// The shared wavetable record. Oscillators, table operators, file writers and MIDI objects read
// it; the table object and a few editing objects write it. Contents are built outside the lock
// on a fresh TableContents and swapped in under it, so a reader never waits longer than that
// swap (or a single-sample write).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vek {

class Table;

// One parameter of the definition that built a table: the token read as a number, the token as
// written (file names), and for concat the table taken from an input. The table is weak so that
// a table defined from itself (its output wired back to an input) never keeps itself alive.
struct GeneratorParam {
  float value = 0;
  std::string text;
  std::weak_ptr<Table> table;
};

// The largest table: 2^27 samples (512 MiB, 50 minutes at 44.1 kHz). Larger sizes get the
// generator's "not enough memory" text instead of an allocation attempt.
inline constexpr int64_t kMaxTableSize = int64_t(1) << 27;

// What a generator builds, owned by the generating thread until it is installed.
struct TableContents {
  std::unique_ptr<float[]> data;
  int32_t size = 0;
  int32_t sampleRate = 0;  // 0 = none
};

// A fresh change stamp: a process-wide counter, so two changes never share a stamp, not even
// changes of two different tables. Any thread; never 0.
uint32_t nextChangeStamp();

class Table {
 public:
  // Every field is read and written while holding `lock` (a TableGuard, or the lock itself).
  std::unique_ptr<float[]> data;
  int32_t size = 0;
  int32_t sampleRate = 0;
  float loopStart = 0;
  float loopEnd = 0;
  float baseFrequency = 0;
  uint32_t changeStamp = nextChangeStamp();
  std::vector<GeneratorParam> params;  // the definition of the current contents
  int32_t generator = 15;              // index in the generator list ("empty")
  int32_t paramCount = 0;              // params.size(), kept as a field for readers
  mutable std::recursive_mutex lock;

  // Caller holds the lock: marks a change of the contents, size or sample rate.
  void touch() { changeStamp = nextChangeStamp(); }

  // Swaps in freshly built contents under the lock, keeps the loop points inside the new size
  // and renews the change stamp. The old data (and old definition) are released after the lock
  // is dropped, on the calling thread: never call this on the audio thread.
  void install(TableContents fresh);
  void install(TableContents fresh, std::vector<GeneratorParam> definition, int32_t generatorIndex);

 private:
  void swapIn(TableContents& fresh);
};

// Scoped access to a table's fields. Any thread; on the audio thread it waits at most for a
// writer's swap. The data pointer and size stay valid while the guard lives: read them again
// after each new guard, never keep them across blocks.
class TableGuard {
 public:
  // Takes const tables too (readers often hold one): the lock is what makes access safe.
  explicit TableGuard(const Table& table) : table_(const_cast<Table&>(table)), hold_(table.lock) {}
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

  // Null when the table has no samples (a zero-length table behaves as no table).
  float* data() const { return table_.size > 0 ? table_.data.get() : nullptr; }
  int32_t size() const { return table_.data ? table_.size : 0; }
  Table& table() const { return table_; }
  Table* operator->() const { return &table_; }

 private:
  Table& table_;
  std::lock_guard<std::recursive_mutex> hold_;
};

}  // namespace vek
