/*
 * Checks how tables are registered, found by handle or by its float value, and removed, and how a
 * TableInput takes tables from such floats. The tests share the registry behind tableRegistry(),
 * so the fixture's add() notes its handles and TearDown gives them back. Later tests build on
 * that: one fills the registry to capacity, another removes a table that an input still holds.
 */
#include "tables/table_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/failure.h"

namespace vek::test {
namespace {

// Removes whatever a test registered, so that every test starts from the registry it found.
class TableRegistryTest : public ::testing::Test {
 protected:
  TableHandle add(std::shared_ptr<Table> table = std::make_shared<Table>()) {
    TableHandle h = tableRegistry().add(std::move(table));
    added_.push_back(h);
    return h;
  }
  void TearDown() override {
    // Some of these handles were already removed by their test, so this relies on a second
    // remove() doing nothing.
    for (TableHandle h : added_)
      tableRegistry().remove(h);
  }
  std::vector<TableHandle> added_;
};

TEST_F(TableRegistryTest, HandlesAreNonZeroFiniteNormalFloatsThatFindTheirTable) {
  auto a = std::make_shared<Table>();
  auto b = std::make_shared<Table>();
  TableHandle ha = add(a);
  TableHandle hb = add(b);
  EXPECT_NE(ha, hb);
  for (TableHandle h : {ha, hb}) {
    float v = TableRegistry::asValue(h);
    EXPECT_NE(v, 0.0f);
    EXPECT_TRUE(std::isnormal(v)) << h;
  }
  EXPECT_EQ(tableRegistry().lookup(ha), a);
  EXPECT_EQ(tableRegistry().lookup(TableRegistry::asValue(hb)), b);
  // None of these was handed out as a handle. NAN and INFINITY matter because a lookup must refuse
  // them as calmly as an ordinary number.
  for (float stranger : {0.0f, 3.5f, 1.0f, -1.0f, NAN, INFINITY})
    EXPECT_EQ(tableRegistry().lookup(stranger), nullptr) << stranger;
}

TEST_F(TableRegistryTest, RemovedHandleGoesStaleAndRemovingTwiceIsHarmless) {
  int before = tableRegistry().count();
  TableHandle h = add();
  tableRegistry().remove(h);
  tableRegistry().remove(h);
  EXPECT_EQ(tableRegistry().lookup(h), nullptr);
  EXPECT_EQ(tableRegistry().count(), before);
  // A later table never answers to the stale handle, even after every slot was reused once.
  for (int i = 0; i < TableRegistry::kCapacity; ++i)
    tableRegistry().remove(add());
  EXPECT_EQ(tableRegistry().lookup(h), nullptr);
}

TEST_F(TableRegistryTest, RefusesTable1025WithAMessage) {
  // Counts up to the capacity instead of adding a fixed number, since the registry may already
  // hold tables when the test begins.
  while (tableRegistry().count() < TableRegistry::kCapacity)
    add();
  try {
    tableRegistry().add(std::make_shared<Table>());
    FAIL() << "the 1025th table was registered";
  } catch (const Failure& f) {
    EXPECT_EQ(f.text(),
              "Error: too many tables: at most 1024 can exist at once. Delete a table first.");
  }
  tableRegistry().remove(added_.back());
  // The new handle takes the place of the removed one, so TearDown frees the slot again.
  added_.back() = tableRegistry().add(std::make_shared<Table>());
  EXPECT_EQ(tableRegistry().count(), TableRegistry::kCapacity);
}

TEST_F(TableRegistryTest, TableInputFollowsTheFourSteps) {
  auto first = std::make_shared<Table>();
  auto second = std::make_shared<Table>();
  float v1 = TableRegistry::asValue(add(first));
  float v2 = TableRegistry::asValue(add(second));
  const char* notA = "x:: not a table";
  const char* two = "x:: two tables";
  // Turns the outcome of accept() into a string: empty when nothing was raised, otherwise the
  // message. Because the two messages differ, the result also shows which refusal took place.
  auto raised = [&](TableInput& in, float v) -> std::string {
    try {
      in.accept(v, notA, two);
    } catch (const Failure& f) {
      return f.text();
    }
    return "";
  };

  TableInput in;
  EXPECT_EQ(raised(in, v1), "");
  EXPECT_EQ(in.get(), first.get());
  EXPECT_EQ(raised(in, v1), "") << "the same table again is no second table";
  EXPECT_EQ(raised(in, 3.5f), notA);
  EXPECT_EQ(in.get(), first.get()) << "a refused value keeps the previous table";
  EXPECT_EQ(raised(in, v2), two);
  EXPECT_EQ(in.get(), second.get()) << "the warning comes after the new table was taken";
  EXPECT_EQ(raised(in, 0.0f), "");
  EXPECT_FALSE(in);
  // Negative zero has other bits than 0.0f but must count as a disconnect too, even with no table
  // held.
  EXPECT_EQ(raised(in, -0.0f), "");
  EXPECT_EQ(raised(in, v2), "") << "after a disconnect the next table is the first";
}

TEST_F(TableRegistryTest, HeldTableOutlivesItsRegistration) {
  auto table = std::make_shared<Table>();
  std::weak_ptr<Table> watch = table;
  // Moving the pointer leaves no owner in the test itself; the weak_ptr only watches. After
  // accept() and remove(), the input is the last owner.
  TableHandle h = add(std::move(table));
  TableInput in;
  in.accept(TableRegistry::asValue(h), "a", "b");
  tableRegistry().remove(h);
  ASSERT_FALSE(watch.expired());
  // The pointer from lock() dies with this statement, so it cannot keep the table alive past
  // clear().
  EXPECT_EQ(in.get(), watch.lock().get());
  in.clear();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vek::test
