/*
 * Checks WidgetValue through the shared helpers: values enter through kin on the wire or editor
 * input, talk gives a text command and returns the reply, poll takes the value waiting to be sent,
 * and drainEditorUpdates takes the records posted for the editor. Those records gather in a queue
 * reached through editorUpdates(), outside any one widget, so the fixture empties it before and
 * after each test. The table-driven tests build a fresh widget for each row, so no stored value,
 * pending send or echo setting carries over to the next row.
 */
#include "objects/widgets.h"

#include <gtest/gtest.h>

#include "tests/objects/control_test_support.h"

namespace vek::test {
namespace {

using test::drainEditorUpdates;
using test::poll;
using test::talk;
using test::updateRecord;
using Kind = WidgetValue::Kind;

constexpr ObjectId kId = 7;
constexpr int kWire = WidgetValue::kWireInput;
constexpr int kEditor = WidgetValue::kEditorInput;

class WidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { editorUpdates().discard(); }
  void TearDown() override { editorUpdates().discard(); }
};

// What one arrival makes the widget send, for both kinds and both input positions.
TEST_F(WidgetTest, SendsWhatEachInputStores) {
  struct Case {
    Kind kind;
    int port;
    float expected;  // the value sent after 3 was set by the editor and 7 arrives at `port`
  } cases[] = {
      {Kind::Variable, kWire, 7},
      {Kind::Variable, kEditor, 7},
      {Kind::Constant, kWire, 3},  // a constant only re-sends its value
      {Kind::Constant, kEditor, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "constant " << (c.kind == Kind::Constant) << " port " << c.port);
    WidgetValue w(kId, c.kind);
    // Polling after the 3 takes its pending send, so the next poll shows only what the arrival at
    // `port` caused.
    EXPECT_TRUE(w.kin(3, kEditor));
    EXPECT_EQ(poll(w), 3.0f);
    EXPECT_TRUE(w.kin(7, c.port));
    EXPECT_EQ(poll(w), c.expected);
    EXPECT_EQ(poll(w), std::nullopt) << "sends once per arrival";
  }
}

TEST_F(WidgetTest, UnknownInputsChangeNothing) {
  WidgetValue w(kId, Kind::Variable);
  // A refused input is reported by false. The stored value stays at its initial 0 and no send
  // becomes pending.
  EXPECT_FALSE(w.kin(5, 2));
  EXPECT_FALSE(w.kin(5, -1));
  EXPECT_EQ(poll(w), std::nullopt);
  EXPECT_EQ(talk(w, "D"), "0.000000");
}

TEST_F(WidgetTest, EchoKeepsOnePendingRecordWithTheLatestValue) {
  WidgetValue w(kId, Kind::Variable);
  EXPECT_EQ(talk(w, "A"), "0.000000");
  w.kin(0.25f, kWire);
  EXPECT_EQ(poll(w), 0.25f);
  w.kin(0.5f, kWire);
  // Two wire values came in before this drain, yet one record is left, holding 0.5 and not 0.25.
  // Polling in between does not take the record.
  EXPECT_EQ(drainEditorUpdates(), updateRecord(kId, 0.5f));
  EXPECT_EQ(drainEditorUpdates(), "");
}

TEST_F(WidgetTest, EchoFollowsOnlyWireValuesOfVariableWidgets) {
  struct Case {
    Kind kind;
    const char* echoCommand;
    int port;
    bool posts;
  } cases[] = {
      {Kind::Variable, "A", kWire, true},
      {Kind::Variable, "U", kWire, false},
      {Kind::Variable, "A", kEditor, false},
      {Kind::Constant, "A", kWire, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.echoCommand << " port " << c.port);
    WidgetValue w(kId, c.kind);
    // Echo is switched on first, so the "U" row shows it being switched off again.
    talk(w, "A");
    talk(w, c.echoCommand);
    w.kin(2, c.port);
    EXPECT_EQ(drainEditorUpdates(), c.posts ? updateRecord(kId, 2) : "");
  }
}

TEST_F(WidgetTest, TextCommands) {
  // "P" takes a float's bit pattern as a decimal integer: 1065353216 is 0x3F800000, which is 1.0.
  // The signed -1082130432 plus 2^32 is 3212836864, so both rows give -1.0.
  struct Case {
    const char* text;
    std::optional<std::string> reply;
    float value;  // afterwards, as "get" reports it
    bool sends;   // the pending-send flag is set
    bool posts;   // a record for the editor
  } cases[] = {
      {"get", "1.500000", 1.5f, false, false},
      {"D", "1.500000", 1.5f, false, false},
      {"Dxyz", "1.500000", 1.5f, false, false},
      {"getx", std::nullopt, 1.5f, false, false},
      {"U", std::nullopt, 1.5f, false, false},
      {"R-2.25", std::nullopt, -2.25f, false, false},
      {"Rabc", std::nullopt, 0, false, false},
      {"Rnan", std::nullopt, 0, false, false},
      {"P1065353216", std::nullopt, 1.0f, true, true},
      {"P-1082130432", std::nullopt, -1.0f, true, true},
      {"P3212836864", std::nullopt, -1.0f, true, true},  // the unsigned form of the same bits
      {"", std::nullopt, 1.5f, false, false},
      {"_UP", std::nullopt, 1.5f, false, false},
      {"x", std::nullopt, 1.5f, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WidgetValue w(kId, Kind::Variable);
    // "R" stores without sending or posting, so a send or record seen below comes from the tested
    // command alone.
    talk(w, "R1.5");
    EXPECT_EQ(talk(w, c.text), c.reply);
    EXPECT_EQ(poll(w).has_value(), c.sends);
    EXPECT_EQ(drainEditorUpdates(), c.posts ? updateRecord(kId, c.value) : "");
    float got = float(readNumber(*talk(w, "get")));
    EXPECT_EQ(got, c.value);
  }
}

TEST_F(WidgetTest, PatternCommandKeepsExactBits) {
  WidgetValue w(kId, Kind::Constant);
  talk(w, "P2143289344");  // a quiet NaN pattern travels untouched
  float sent = *poll(w);
  // A NaN compares unequal even to itself, so the check is made on the bits.
  EXPECT_EQ(floatToBits(sent), 2143289344u);
  // The record is the widget's id, then the value's bits in decimal, each followed by a comma.
  EXPECT_EQ(drainEditorUpdates(), "7,2143289344,");
}

TEST_F(WidgetTest, PortsAndSource) {
  WidgetValue w(kId, Kind::Variable);
  EXPECT_EQ(test::portsOf(w), (test::Ports{0, 0, 1, 1}));
  EXPECT_FALSE(w.isPolledSource());
  AutoStart a;
  EXPECT_EQ(test::portsOf(a), (test::Ports{0, 0, 0, 0}));
}

}  // namespace
}  // namespace vek::test
