// The audio thread's block figures that "_xdstats" reports: the median, the 99th percentile and
// the largest block time, over picked and generated times.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/engine.h"

namespace vek::test {
namespace {

TEST(BlockStats, MedianPercentileAndLargestOfTheBlockTimes) {
  StatsCounters counters;
  EXPECT_EQ(counters.snapshot().medianMicros, 0u);
  // 98 blocks of 10 us, one of 500 us, one of 20 ms (past the last bucket).
  for (int i = 0; i < 98; ++i)
    counters.addBlock(1, 10'400);
  counters.addBlock(1, 500'000);
  counters.addBlock(1, 20'000'000);
  EngineStats s = counters.snapshot();
  EXPECT_EQ(s.blocks, 100u);
  EXPECT_EQ(s.medianMicros, 10u);
  EXPECT_EQ(s.p99Micros, 500u);
  EXPECT_EQ(s.largestMicros, 20'000u);
  counters.clear();
  s = counters.snapshot();
  EXPECT_EQ(s.blocks, 0u);
  EXPECT_EQ(s.largestMicros, 0u);
  EXPECT_EQ(s.p99Micros, 0u);
}

// Against the sorted times: the figures are the times at ranks n/2 and 99n/100, to the
// microsecond.
TEST(BlockStats, FiguresAreTheRanksOfGeneratedTimes) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 50; ++trial) {
    StatsCounters counters;
    std::vector<uint64_t> micros(1 + random() % 3000);
    for (uint64_t& m : micros) {
      m = random() % 4 ? random() % 200 : random() % 8000;
      counters.addBlock(1, m * 1000 + random() % 1000);
    }
    std::sort(micros.begin(), micros.end());
    const std::size_t n = micros.size();
    const EngineStats s = counters.snapshot();
    EXPECT_EQ(s.medianMicros, micros[(n + 1) / 2 - 1]) << n;
    EXPECT_EQ(s.p99Micros, micros[(99 * n + 99) / 100 - 1]) << n;
    EXPECT_EQ(s.largestMicros, micros.back());
  }
}

}  // namespace
}  // namespace vek::test
