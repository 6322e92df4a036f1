// The memory budget of all tables together: what the setting accepts, how samples are counted
// and given back, and the generator's own text for a definition that does not fit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "table_test_support.h"
#include "tables/table_generators.h"
#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

TEST(TableMemorySetting, SizesAreBytesOrANumberWithABinarySuffix) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  // The refused texts include ones that a plain strtoull would let through: it skips leading
  // blanks, stops silently at a trailing letter and turns "-1" into the largest 64-bit value.
  const Case cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"64K", 64ull << 10},
      {"64k", 64ull << 10},
      {"3M", 3ull << 20},
      {"6G", 6ull << 30},
      {"6g", 6ull << 30},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"17179869184G", std::nullopt},  // 2^34 GiB does not fit 64 bits
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1", std::nullopt},
      {"1.5G", std::nullopt},
      {"1 G", std::nullopt},
      {"1GB", std::nullopt},
      {"12T", std::nullopt},
      {"lots", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseMemorySize(c.text), c.bytes) << c.text;
}

TEST(TableMemorySetting, TheDefaultIsAQuarterOfThePhysicalMemory) {
  // Both factors are widened before the product is formed, so it is computed in 64 bits. A machine
  // with 8 GiB gets a default of 2 GiB.
  const uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(defaultTableMemory(), physical / 4);
}

TEST(TableMemoryBudget, ReservationsStayWithinTheLimitAndACreditCountsOnlyTheDifference) {
  TableMemory budget(1000);
  EXPECT_TRUE(budget.reserve(600));
  // 600 + 401 is one byte over the limit, and the refusal must leave the count at 600, or the next
  // reservation of exactly 400 would fail.
  EXPECT_FALSE(budget.reserve(401));
  EXPECT_EQ(budget.used(), 600u);
  EXPECT_TRUE(budget.reserve(400));
  EXPECT_FALSE(budget.reserve(1));
  // Replacing 400 counted bytes: up to 400 new ones fit while the old ones still exist.
  EXPECT_FALSE(budget.reserve(401, 400));
  // The check is 1000 - 400 + 400, which fits, but the count rises to 1400 because the old bytes
  // still exist. The credit only loosens the check; the caller must release the replaced bytes
  // itself afterwards.
  EXPECT_TRUE(budget.reserve(400, 400));
  EXPECT_EQ(budget.used(), 1400u);
  budget.release(400);
  budget.release(1000);
  EXPECT_EQ(budget.used(), 0u);
  budget.setLimit(0);
  EXPECT_FALSE(budget.reserve(1));
  // Zero bytes fit even under a limit of zero.
  EXPECT_TRUE(budget.reserve(0));
}

// Gives the process budget `free` bytes above what the tables take now, for one test.
class BudgetTest : public ::testing::Test {
 protected:
  // The limit is set relative to the present use because the budget belongs to the whole process.
  // Tables made before this call are already counted, so a test creates its objects first and then
  // allows only the growth.
  void allow(uint64_t free) { tableMemory().setLimit(tableMemory().used() + free); }
  void TearDown() override { tableMemory().setLimit(saved_); }
  // Counts from the moment the fixture was built, so tables made inside the test body are
  // included, 64 bytes for each new object. The value is unsigned and would wrap if older tables
  // were freed meanwhile.
  uint64_t used() const { return tableMemory().used() - start_; }

 private:
  uint64_t saved_ = tableMemory().limit();
  uint64_t start_ = tableMemory().used();
};

TEST_F(BudgetTest, SamplesAreCountedWhileTheyExistAndGivenBackWhenFreed) {
  // 1 << 20 bytes hold 262144 float samples, which a and b together use up exactly.
  allow(1 << 20);
  {
    TableSamples a = allocateSamples(1000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a[999], 0.0f);
    EXPECT_EQ(used(), 4000u);
    TableSamples b = allocateSamples((1 << 18) - 1000);
    ASSERT_TRUE(b);
    EXPECT_EQ(used(), 1u << 20);
    EXPECT_FALSE(allocateSamples(1));
    // The result is a temporary that is freed at once, so the count is back at the full budget on
    // the next line.
    EXPECT_TRUE(allocateSamples(1000, 4000)) << "the 4000 bytes to be replaced count as free";
    EXPECT_EQ(used(), 1u << 20);
    b.reset();
    EXPECT_EQ(used(), 4000u);
  }
  EXPECT_EQ(used(), 0u);
  // A refused allocation of either kind must leave nothing counted.
  EXPECT_FALSE(allocateSamples(0));
  EXPECT_FALSE(allocateSamples(kMaxTableSize + 1));
  EXPECT_EQ(used(), 0u);
}

TEST_F(BudgetTest, ADefinitionThatDoesNotFitGetsItsGeneratorsTextAndChangesNothing) {
  TableObject first, second, third;
  // Three new objects already count 192 bytes, so the limit becomes 32832: two tables of 4096
  // samples and the 64 bytes of the third. From then on the third object can only redefine within
  // its own 16 samples.
  allow(8 * 4096 - 2 * 16 * 4);  // each definition replaces its 16 samples
  EXPECT_EQ(ask(first, "empty 4096"), "");
  EXPECT_EQ(ask(second, "empty 4096"), "");
  EXPECT_EQ(used(), 8u * 4096 + 16 * 4);  // and the 16 samples of the third

  // Every generator that allocates refuses with its own text when its samples do not fit.
  const std::pair<const char*, const char*> refused[] = {
      {"data 4096 1", "table:: data: not enough memory free for this size."},
      {"random 4096 1 0 1", "table:: random: not enough memory free for this size."},
      {"step 4096 0 1 2", "table:: step: not enough memory free for this size."},
      {"lineseg 4096 0 0 2 1", "table:: lineseg: not enough memory free for this size."},
      {"expseg 4096 0 1 2 2", "table:: expseg: not enough memory free for this size."},
      {"cubicseg 4096 0 1 3 0 6 2 9 -1 12 0",
       "table:: cubicseg: not enough memory free for this size."},
      {"spline 4096 0 0 4 1 7 -1", "table:: spline: not enough memory free for this size."},
      {"polynomial 4096 0 1 1 2", "table:: polynomial: not enough memory free for this size."},
      {"window 4096 1", "table:: window: not enough memory free for this size."},
      {"harm 4096 1", "table:: harm: not enough memory free for this size."},
      {"harm_phase 4096 1 0", "table:: harm_phase: not enough memory free for this size."},
      {"periodic 4096 1 1 0 0", "table:: periodic: not enough memory free for this size."},
      {"buzz 4096 4 1 0.5", "table:: buzz: not enough memory free for this size."},
      {"empty 4096", "table:: empty: not enough memory free for this size."},
  };
  for (const auto& [definition, text] : refused) {
    EXPECT_EQ(ask(third, definition), std::string("!") + text) << definition;
    // The old 16 samples survive each refusal, so every definition in the list meets the same full
    // budget.
    EXPECT_EQ(ask(third, "getsize"), "16") << definition;
  }
  EXPECT_EQ(used(), 8u * 4096 + 16 * 4);  // and the 16 samples of the third
}

TEST_F(BudgetTest, ARedefinitionCountsTheDifferenceAndDeletingATableGivesItsSamplesBack) {
  // Held by pointer so that the object can be destroyed in the middle of the test, while another
  // object still holds its table.
  auto grown = std::make_unique<TableObject>();
  TableObject other;
  // The limit is 16448 bytes: 4096 samples for one table and 16 for the other. One sample more,
  // such as 17 in place of 16, is already too much.
  allow(4096 * 4 - 16 * 4);  // the 4096 samples replace 16
  EXPECT_EQ(ask(*grown, "empty 4096"), "");
  EXPECT_EQ(ask(other, "empty 17"), "!table:: empty: not enough memory free for this size.");
  EXPECT_EQ(ask(other, "empty 16"), "") << "the same size replaces its own samples";
  EXPECT_EQ(ask(*grown, "harm 4096 1"), "") << "a full budget still redefines at the same size";
  EXPECT_EQ(ask(*grown, "harm 4097 1"), "!table:: harm: not enough memory free for this size.");
  EXPECT_EQ(ask(*grown, "getsize"), "4096");
  EXPECT_EQ(ask(*grown, "empty 2048"), "");
  // Shrinking to 2048 samples frees as many, and with its own 16 to be replaced the other table
  // can reach 2064 but not 2065.
  EXPECT_EQ(ask(other, "empty 2064"), "") << "the shrunk table gave 2048 samples back";
  EXPECT_EQ(ask(other, "empty 2065"), "!table:: empty: not enough memory free for this size.");

  // A table held by another object's input outlives its own object: its samples stay counted
  // until the last holder lets go.
  float reference;
  grown->kout(&reference, 0);
  ASSERT_EQ(ask(other, "_UP"), "");
  other.kin(reference, 0);
  const uint64_t before = used();
  grown.reset();
  EXPECT_EQ(used(), before);
  // Clearing the input drops the last holder, and only now do the 2048 samples of 4 bytes leave
  // the count.
  other.kin(0.0f, 0);
  EXPECT_EQ(used(), before - 2048 * 4);
}

TEST(TableMemoryInEngine, TheSettingLimitsTablesMadeByConsoleCommands) {
  using test::EngineProcess;
  // Runs the engine as its own process because the limit comes from its environment. 1M is 1048576
  // bytes, or 262144 samples for all tables together.
  EngineProcess engine(EngineProcess::Mode::Console, {"_engine742"}, {"VEK_TABLE_MEMORY=1M"});
  EXPECT_EQ(engine.askLine("_newobj=table"), "ok:0");
  EXPECT_EQ(engine.askLine("_newobj=table"), "ok:1");
  EXPECT_EQ(engine.askLine("0,text:empty 200000"), "");
  // 200000 and 100000 samples exceed the limit, while 62000 fit beside the first table with 576
  // bytes to spare. After object 0 is deleted, 250000 fit as well. Console replies mark the
  // refusal with "_" where the direct calls show "!".
  EXPECT_EQ(engine.askLine("1,text:harm 100000 1"),
            "_table:: harm: not enough memory free for this size.");
  EXPECT_EQ(engine.askLine("1,text:getsize"), "16");
  EXPECT_EQ(engine.askLine("1,text:harm 62000 1"), "");
  EXPECT_EQ(engine.askLine("_delobj=0"), "ok");
  EXPECT_EQ(engine.askLine("1,text:harm 250000 1"), "");
  EXPECT_EQ(engine.askLine("1,text:getsize"), "250000");
  // A new table object starts with 16 samples; with the budget full it cannot be made.
  EXPECT_EQ(engine.askLine("1,text:harm 262144 1"), "");
  EXPECT_EQ(engine.askLine("_newobj=table"),
            "_table:: empty: not enough memory free for this size.");
}

TEST(TableMemoryInEngine, ASettingThatIsNoSizeIsReportedAndTheDefaultHolds) {
  using test::EngineProcess;
  EngineProcess engine(EngineProcess::Mode::Console, {"_engine742"}, {"VEK_TABLE_MEMORY=lots"});
  EXPECT_EQ(engine.askLine("_newobj=table"), "ok:0");
  EXPECT_EQ(engine.askLine("0,text:empty 200000"), "");
  engine.closeInput();
  // The input is closed first so that the process ends, and its error output is read after the
  // wait. Exit code 0 shows that a bad setting is reported without making the engine fail.
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_NE(engine.stderrText().find("VEK_TABLE_MEMORY: 'lots' is not a size"), std::string::npos)
      << engine.stderrText();
}

}  // namespace
}  // namespace vek::test
