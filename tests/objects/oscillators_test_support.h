#pragma once
// Shared by the oscillator tests: real registered tables and a block runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/failure.h"
#include "engine/patch_object.h"
#include "tables/table_registry.h"
#include "tests/support/failure_text.h"

namespace vek::test {

struct TableFixture {
  std::vector<float> samples;
  int32_t sampleRate = 0;
  float loopStart = 0, loopEnd = 0, baseFrequency = 0;
};

// Registers tables for one test and removes them at its end.
class TableTest : public ::testing::Test {
 protected:
  // The table's reference as it travels on a control wire.
  float table(const TableFixture& fixture) {
    auto t = std::make_shared<Table>();
    TableContents contents;
    contents.size = int32_t(fixture.samples.size());
    contents.sampleRate = fixture.sampleRate;
    if (!fixture.samples.empty()) {
      contents.data = std::make_unique<float[]>(fixture.samples.size());
      std::copy(fixture.samples.begin(), fixture.samples.end(), contents.data.get());
    }
    t->install(std::move(contents));
    {
      TableGuard guard(*t);
      t->loopStart = fixture.loopStart;
      t->loopEnd = fixture.loopEnd;
      t->baseFrequency = fixture.baseFrequency;
    }
    TableHandle h = tableRegistry().add(t);
    handles_.push_back(h);
    return TableRegistry::asValue(h);
  }
  float table(std::vector<float> samples) { return table(TableFixture{std::move(samples)}); }

  void TearDown() override {
    for (TableHandle h : handles_)
      tableRegistry().remove(h);
  }

 private:
  std::vector<TableHandle> handles_;
};

// Runs `blocks` blocks of an object with at most one audio input (held at `input`, or taken
// from `signal` sample by sample) and returns its first audio output.
inline std::vector<float> render(PatchObject& o, int blocks, float input = 0,
                                 const std::vector<float>* signal = nullptr) {
  const int n = o.blockSize;
  std::vector<float> in(std::size_t(n), input), out(std::size_t(n), -12345.0f), all;
  for (int b = 0; b < blocks; ++b) {
    if (signal)
      for (int i = 0; i < n; ++i)
        in[std::size_t(i)] = (*signal)[std::size_t(b * n + i)];
    float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    std::fill(out.begin(), out.end(), -12345.0f);  // every sample must be written
    o.process(ins, outs);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

}  // namespace vek::test
