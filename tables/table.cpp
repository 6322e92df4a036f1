#include "tables/table.h"

#include <atomic>
#include <cmath>

namespace vek {

uint32_t nextChangeStamp() {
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
  size = fresh.size;
  sampleRate = fresh.sampleRate;
  // Loop points stay positions inside the new contents (NaN counts as outside).
  if (!(float(size) > loopStart)) loopStart = 0;
  if (!(std::trunc(loopEnd) < float(size))) loopEnd = size > 0 ? float(size - 1) : 0.0f;
  touch();
}

}  // namespace vek
