// Table variants of the operators, against real tables in the process-wide registry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "objects/operators_binary.h"
#include "objects/operators_unary.h"
#include "tables/table_registry.h"

namespace vek::operators {
namespace {

using namespace binary;
using namespace unary;

// Each test drives operators by float only: a table is put in the registry, and its handle goes to
// an input as a control value. The registry outlives a test, so the destructor takes out each
// handle that table() added. It runs after the test body has returned, when the operators declared
// there are already gone.
class OperatorsTable : public ::testing::Test {
 protected:
  ~OperatorsTable() override {
    for (TableHandle h : handles_)
      tableRegistry().remove(h);
  }

  // A registered table holding `values`; returns its reference as a control value.
  float table(std::vector<float> values) {
    auto t = std::make_shared<Table>();
    TableContents c;
    c.size = int32_t(values.size());
    c.data = std::make_unique<float[]>(values.size());
    std::copy(values.begin(), values.end(), c.data.get());
    t->install(std::move(c));
    handles_.push_back(tableRegistry().add(t));
    tables_.push_back(t);
    // Inputs take floats, so the handle travels as one, and contents() accepts the same float to
    // find the table again.
    return TableRegistry::asValue(handles_.back());
  }
  // The parentheses select the count-and-value constructor: table(3, 7) holds {7, 7, 7}. Braces
  // would be read as a list of two elements.
  float table(int size, float fill) { return table(std::vector<float>(size, fill)); }

  // Copies the elements while the guard is held, so callers can compare them without it. The
  // shared pointer is declared before the guard and so outlives it.
  std::vector<float> contents(float reference) {
    std::shared_ptr<Table> t = tableRegistry().lookup(reference);
    TableGuard g(*t);
    return std::vector<float>(g.data(), g.data() + g.size());
  }

  // Climbs from control rate through audio rate to tables, hence two steps. The command is copied
  // in anew each round because conversate writes to the buffer it is given.
  static void toTableVariant(PatchObject& o) {
    char text[kObjectTextCapacity];
    for (int i = 0; i < 2; ++i) {
      std::strcpy(text, "_UP");
      o.conversate(text);
    }
  }

  // Gives the text of the Failure that kin throws, or "" when it accepts the value. An accepted
  // value must also return false, since a table variant has no control output to announce.
  static std::string raised(PatchObject& o, float value, int port) {
    try {
      EXPECT_FALSE(o.kin(value, port));
    } catch (const Failure& f) {
      return f.text();
    }
    return "";
  }

 private:
  std::vector<TableHandle> handles_;
  // Shares ownership of the tables, so they live until the fixture's members are destroyed, after
  // the handles have been removed.
  std::vector<std::shared_ptr<Table>> tables_;
};

TEST_F(OperatorsTable, ComputesOverTheShortestTableAndLeavesTheRest) {
  BinaryOperator<kMinus> minus;
  toTableVariant(minus);
  // Ports 0 and 1 take the sources, 2 the trigger and 3 the destination.
  EXPECT_EQ(minus.controlInCount, 4);
  std::vector<float> first(100), second(50);
  for (int i = 0; i < 100; ++i)
    first[i] = float(i);
  for (int i = 0; i < 50; ++i)
    second[i] = 0.5f;
  // The lengths are 100, 50 and 80, so 50 elements are computed. The fill of -1 then shows that
  // elements 50 to 79 of the destination were left alone.
  float out = table(80, -1);
  minus.kin(table(first), 0);
  minus.kin(table(second), 1);
  minus.kin(out, 3);
  EXPECT_FALSE(minus.kin(1, 2));
  EXPECT_EQ(minus.elementCount(), 50);
  std::vector<float> result = contents(out);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(result[i], i - 0.5f) << i;
  for (int i = 50; i < 80; ++i)
    EXPECT_EQ(result[i], -1) << i;
}

TEST_F(OperatorsTable, UsesTheAudioRulesAndMayWriteIntoASource) {
  BinaryOperator<kDivide> divide;
  toTableVariant(divide);
  // The same table is first operand and destination. 1/4 gives 0.25, the divisor 5e-8 gives 0
  // instead of a huge quotient, and 6/3 gives 2.
  float a = table({1, 1, 6});
  divide.kin(a, 0);
  divide.kin(table({4, 5e-8f, 3}), 1);
  divide.kin(a, 3);
  divide.kin(0, 2);
  EXPECT_EQ(contents(a), (std::vector<float>{0.25f, 0, 2}));

  UnaryOperator<kSquareRoot> root;
  toTableVariant(root);
  float out = table(3, 7);
  // The root of -4 becomes 0 without a Failure, whereas the control variant refuses a negative
  // operand.
  root.kin(table({4, -4, 0}), 0);
  root.kin(out, 1);
  root.kin(0, 2);
  EXPECT_EQ(contents(out), (std::vector<float>{2, 0, 0}));

  UnaryOperator<kRandom> random;
  toTableVariant(random);
  // The fill lies outside the accepted range, so an element that was never written fails the check
  // below.
  float noise = table(64, -1);
  random.kin(table(64, 0), 0);
  random.kin(noise, 1);
  random.kin(0, 2);
  for (float v : contents(noise))
    EXPECT_TRUE(v >= 0 && v < 1) << v;

  UnaryOperator<kEConstant> e;
  toTableVariant(e);
  float constant = table(2, 0);
  // The source's values don't matter to the constant, but its length still takes part: with 5 and
  // 2 elements, both of the destination's are written.
  e.kin(table(5, 0), 0);
  e.kin(constant, 1);
  e.kin(0, 2);
  EXPECT_EQ(contents(constant), (std::vector<float>{2.7182817f, 2.7182817f}));
}

TEST_F(OperatorsTable, ATriggerWithoutAllTablesReportsOrIsIgnored) {
  BinaryOperator<kPlus> plus;
  toTableVariant(plus);
  // First operand and destination are set and the second operand is missing, so the trigger raises
  // the text. The modulo and log10 objects below have no table at all and stay silent.
  plus.kin(table(4, 1), 0);
  plus.kin(table(4, 1), 3);
  EXPECT_EQ(raised(plus, 0, 2), kTwoTablesNeeded);

  BinaryOperator<kModulo> modulo;
  toTableVariant(modulo);
  EXPECT_EQ(raised(modulo, 0, 2), "");

  UnaryOperator<kAbsolute> absolute;
  toTableVariant(absolute);
  absolute.kin(table(4, 1), 0);
  EXPECT_EQ(raised(absolute, 0, 2), kOneTableNeeded);

  UnaryOperator<kDecimalLog> log10;
  toTableVariant(log10);
  EXPECT_EQ(raised(log10, 0, 2), "");
}

TEST_F(OperatorsTable, TableInputsRefuseWarnAndClearWithEachObjectsTexts) {
  const char* kNotATable = " this signal is not a table. Please remove this input-wire.";
  const char* kWarning =
      " WARNING: you have connected 2 or more tables to here. The last table is used; after a "
      "disconnect, none is used.";
  // The two prefixes are kept apart because some objects word them differently: acos says
  // "controlinput" when refusing a value but "input" when warning. The endings are common to all
  // rows.
  struct Case {
    std::unique_ptr<PatchObject> object;
    int port;
    std::string notATable, warning;
  };
  Case cases[] = {
      {std::make_unique<BinaryOperator<kTimes>>(), 0, "Error:: 1st input:", "Error:: 1st input:"},
      {std::make_unique<BinaryOperator<kPower>>(), 1, "Error:: 2nd input:", "Error:: 2nd input:"},
      {std::make_unique<BinaryOperator<kMinus>>(), 3, "Error:: 4th input:", "Error:: 4th input:"},
      {std::make_unique<BinaryOperator<kDivide>>(), 3, "'/':: 4th input:", "'/':: 4th input:"},
      {std::make_unique<BinaryOperator<kModulo>>(), 0, "'%':: 1st input:", "'%':: 1st input:"},
      {std::make_unique<UnaryOperator<kSine>>(), 1, "Error:: 2nd input:", "Error:: 2nd input:"},
      {std::make_unique<UnaryOperator<kArcCosine>>(), 0,
       "acos:: 1st controlinput:", "acos:: 1st input:"},
      {std::make_unique<UnaryOperator<kDbToAmp>>(), 1,
       "dbamp:: 2nd controlinput:", "dbamp:: 2nd input:"},
      {std::make_unique<UnaryOperator<kDecimalLog>>(), 0,
       "log10:: 1st controlinput:", "log10:: 1st input:"},
  };
  for (Case& c : cases) {
    PatchObject& o = *c.object;
    toTableVariant(o);
    float first = table(2, 1), second = table(2, 2);
    EXPECT_EQ(raised(o, first, c.port), "");
    EXPECT_EQ(raised(o, first, c.port), "");  // the same table again is no second table
    // The refused 3.5 must not drop the first table; otherwise the second one would arrive at an
    // empty input and raise no warning. The final 0 empties the input quietly.
    EXPECT_EQ(raised(o, 3.5f, c.port), c.notATable + kNotATable);
    EXPECT_EQ(raised(o, second, c.port), c.warning + kWarning);
    EXPECT_EQ(raised(o, 0, c.port), "");
  }
}

TEST_F(OperatorsTable, RefusedValueKeepsTheTableAWarnedOneIsUsedAndZeroEmpties) {
  UnaryOperator<kAbsolute> absolute;
  toTableVariant(absolute);
  float out = table(1, 0);
  absolute.kin(out, 1);
  absolute.kin(table({-2}), 0);
  // The table {-2} survives the refusal, so the next trigger writes 2. The table {-3} does raise a
  // warning but replaces it all the same, giving 3.
  EXPECT_NE(raised(absolute, 3.5f, 0), "");
  absolute.kin(0, 2);
  EXPECT_EQ(contents(out), (std::vector<float>{2}));
  EXPECT_NE(raised(absolute, table({-3}), 0), "");
  absolute.kin(0, 2);
  EXPECT_EQ(contents(out), (std::vector<float>{3}));
  absolute.kin(0, 0);
  EXPECT_EQ(raised(absolute, 0, 2), kOneTableNeeded);
}

TEST_F(OperatorsTable, EnteringTheTableVariantEmptiesEveryInput) {
  BinaryOperator<kPlus> plus;
  toTableVariant(plus);
  plus.kin(table(2, 1), 0);
  plus.kin(table(2, 1), 1);
  plus.kin(table(2, 1), 3);
  // All three tables hold two elements, so the trigger computes two.
  plus.kin(0, 2);
  EXPECT_EQ(plus.elementCount(), 2);
  char text[kObjectTextCapacity] = "_UP";
  plus.conversate(text);
  std::strcpy(text, "_DWN");
  plus.conversate(text);
  EXPECT_EQ(plus.elementCount(), 0);
  EXPECT_EQ(raised(plus, 0, 2), kTwoTablesNeeded);
}

}  // namespace
}  // namespace vek::operators
