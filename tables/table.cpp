/*
 * Holds wavetable samples within one process-wide memory budget and swaps finished contents into
 * shared tables. allocateSamples reserves bytes before it allocates, and the deleter it attaches
 * returns the same count when the samples are freed, so the budget follows the storage rather than
 * the table. A generator fills its TableContents without a lock; install then exchanges pointers
 * under the table's lock and renews the change stamp.
 */
#include "tables/table.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace vek {

TableLock::TableLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

bool TableMemory::reserve(uint64_t bytes, uint64_t credit) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  // A failed exchange reloads `used`, so the limit is tested again against the current total. With
  // limit 100, used 80 and credit 30, 40 bytes pass (120 <= 130).
  do {
    if (used + bytes > limit() + credit) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

std::optional<uint64_t> parseMemorySize(std::string_view text) {
  uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently to a small value.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  int shift = 0;
  if (i < text.size()) {
    switch (text[i++]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
  }
  // Rejects trailing text, as in "1KB", and values whose shift would lose high bits; "2K" gives 2
  // << 10 = 2048.
  if (i != text.size() || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

uint64_t defaultTableMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  // Without a figure from the system, 1 GiB: enough for a few of the largest tables.
  if (pages <= 0 || pageSize <= 0) return uint64_t(1) << 30;
  return uint64_t(pages) * uint64_t(pageSize) / 4;
}

TableMemory& tableMemory() {
  // The setting is read once, on the first call; later changes to the environment have no effect.
  static TableMemory budget([] {
    const char* setting = std::getenv("VEK_TABLE_MEMORY");
    if (!setting) return defaultTableMemory();
    if (std::optional<uint64_t> bytes = parseMemorySize(setting)) return *bytes;
    const uint64_t fallback = defaultTableMemory();
    std::fprintf(stderr,
                 "VEK_TABLE_MEMORY: '%s' is not a size (bytes, or a number with K, M or G); "
                 "tables may take %llu bytes.\n",
                 setting, static_cast<unsigned long long>(fallback));
    return fallback;
  }());
  return budget;
}

void SampleRelease::operator()(float* samples) const {
  delete[] samples;
  // A zero count marks storage that was never reserved, so nothing is given back.
  if (bytes) tableMemory().release(bytes);
}

TableSamples allocateSamples(int64_t n, uint64_t replacedBytes) {
  if (n < 1 || n > kMaxTableSize) return {};
  const uint64_t bytes = uint64_t(n) * sizeof(float);
  if (!tableMemory().reserve(bytes, replacedBytes)) return {};
  // The trailing () zeroes the samples; nothrow turns failure into null, so the reservation can be
  // undone below.
  float* samples = new (std::nothrow) float[std::size_t(n)]();
  if (!samples) {
    tableMemory().release(bytes);
    return {};
  }
  return TableSamples(samples, SampleRelease(bytes));
}

uint32_t nextChangeStamp() {
  // After 2^32 - 1 the sum wraps to 0, and the loop then takes 1.
  static std::atomic<uint32_t> counter{0};
  uint32_t stamp;
  do
    stamp = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  while (stamp == 0);
  return stamp;
}

void Table::install(TableContents fresh) {
  {
    std::lock_guard hold(lock);
    swapIn(fresh);
  }
  // `fresh` now owns the old samples and frees them here, outside the lock.
}

void Table::install(TableContents fresh, std::vector<GeneratorParam> definition,
                    int32_t generatorIndex) {
  {
    std::lock_guard hold(lock);
    swapIn(fresh);
    std::swap(params, definition);
    paramCount = int32_t(params.size());
    generator = generatorIndex;
  }
  // The old samples and the old definition are freed here, outside the lock.
}

void Table::swapIn(TableContents& fresh) {
  std::swap(data, fresh.data);
  // Copied, not swapped: `fresh` keeps the old samples only to free them.
  size = fresh.size;
  sampleRate = fresh.sampleRate;
  // Loop points stay positions inside the new contents (NaN counts as outside).
  if (!(float(size) > loopStart)) loopStart = 0;
  // With size 100, a loopEnd of 99.5 stays, while 100 becomes 99.
  if (!(std::trunc(loopEnd) < float(size))) loopEnd = size > 0 ? float(size - 1) : 0.0f;
  touch();
}

}  // namespace vek
