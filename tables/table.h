#pragma once
// The shared wavetable record. Oscillators, table operators, file writers and MIDI objects read
// it; the table object and a few editing objects write it. Contents are built outside the lock
// on a fresh TableContents and swapped in under it, so a reader never waits longer than that
// swap (or a single-sample write).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared_reads.h"

namespace vek {

class Table;

// A table's lock: recursive, and a writer that holds it also waits for the calls that read
// tables without it (SharedReads). It inherits priority: a normally scheduled writer (the
// command thread setting a table) that a real-time reader waits for runs at that reader's
// priority until it lets go, so that no thread between the two keeps the audio thread waiting.
class TableLock {
 public:
  TableLock();
  ~TableLock() { pthread_mutex_destroy(&mutex_); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  void lock() {
    pthread_mutex_lock(&mutex_);
    SharedReads::beginWrite();
  }
  bool try_lock() {
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    SharedReads::beginWrite();
    return true;
  }
  void unlock() {
    SharedReads::endWrite();
    pthread_mutex_unlock(&mutex_);
  }

 private:
  pthread_mutex_t mutex_;
};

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

// The memory that the samples of all tables may take together, so that a few huge definitions
// cannot exhaust the machine. Samples are counted when they are allocated and given back when
// they are freed, whoever holds the table. Any thread; lock-free.
class TableMemory {
 public:
  explicit TableMemory(uint64_t limit) : limit_(limit) {}

  // Counts `bytes` unless the total would go over the limit. `credit` is the size of samples that
  // the new ones are about to replace (a redefinition), so only the difference has to fit; the
  // total exceeds the limit by at most that while both exist.
  bool reserve(uint64_t bytes, uint64_t credit = 0);
  void release(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void setLimit(uint64_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> limit_;
};

// The budget of the process: the setting VEK_TABLE_MEMORY (bytes, or a number with a K, M or G
// suffix for 2^10, 2^20, 2^30 bytes) when it is a size, else a quarter of the physical memory.
TableMemory& tableMemory();
// A memory size as the setting writes it; nothing when the text is not one.
std::optional<uint64_t> parseMemorySize(std::string_view text);
// A quarter of the machine's physical memory.
uint64_t defaultTableMemory();

// Frees samples and gives their bytes back to the budget. Storage that was made outside the
// budget (a plain unique_ptr, as test fixtures make it) converts to 0 bytes.
struct SampleRelease {
  uint64_t bytes = 0;
  SampleRelease() = default;
  explicit SampleRelease(uint64_t counted) : bytes(counted) {}
  SampleRelease(std::default_delete<float[]>) {}
  void operator()(float* samples) const;
};
using TableSamples = std::unique_ptr<float[], SampleRelease>;

// `n` zeroed samples counted against tableMemory(); null when they do not fit the budget (the
// samples they replace, `replacedBytes`, counted as free) or cannot be allocated.
TableSamples allocateSamples(int64_t n, uint64_t replacedBytes = 0);

// What a generator builds, owned by the generating thread until it is installed.
struct TableContents {
  TableSamples data;
  int32_t size = 0;
  int32_t sampleRate = 0;  // 0 = none
};

// A fresh change stamp: a process-wide counter, so two changes never share a stamp, not even
// changes of two different tables. Any thread; never 0.
uint32_t nextChangeStamp();

class Table {
 public:
  // Every field is read and written while holding `lock` (a TableGuard, or the lock itself).
  TableSamples data;
  int32_t size = 0;
  int32_t sampleRate = 0;
  float loopStart = 0;
  float loopEnd = 0;
  float baseFrequency = 0;
  uint32_t changeStamp = nextChangeStamp();
  std::vector<GeneratorParam> params;  // the definition of the current contents
  int32_t generator = 15;              // index in the generator list ("empty")
  int32_t paramCount = 0;              // params.size(), kept as a field for readers
  mutable TableLock lock;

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
  explicit TableGuard(const Table& table)
      : table_(const_cast<Table&>(table)), shared_(SharedReads::beginRead()) {
    if (!shared_) table_.lock.lock();
  }
  ~TableGuard() {
    if (shared_)
      SharedReads::endRead();
    else
      table_.lock.unlock();
  }
  TableGuard(const TableGuard&) = delete;
  TableGuard& operator=(const TableGuard&) = delete;

  // Null when the table has no samples (a zero-length table behaves as no table).
  float* data() const { return table_.size > 0 ? table_.data.get() : nullptr; }
  int32_t size() const { return table_.data ? table_.size : 0; }
  Table& table() const { return table_; }
  Table* operator->() const { return &table_; }

 private:
  Table& table_;
  bool shared_;
};

}  // namespace vek
