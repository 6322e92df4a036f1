/*
 * Feeds editor text to the mouse, key, keyboard and chat sources through talk and checks what poll
 * or pollAll then takes out of them. An empty optional means that an output had nothing to send.
 * Keyboard and chat entries queue in a ring that drops its oldest entries when overfilled. Chat
 * also works the other way: kin on an input appends records to the editor updates, a store shared
 * between tests.
 */
#include "objects/editor_events.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/objects/control_test_support.h"

namespace vek::test {
namespace {

using test::drainEditorUpdates;
using test::poll;
using test::pollAll;
using test::talk;
using test::updateRecord;
using Event = EditorEventSource::Event;
using Sent = std::vector<std::optional<float>>;

TEST(EditorEventSourceTest, SendsEachNumberOnce) {
  struct Case {
    Event event;
    const char* text;
    // Its length must equal the number of outputs, because the whole vector is compared.
    Sent first;  // the first poll of every output
  } cases[] = {
      {Event::MouseMoved, " 10 20", {10.0f, 20.0f}},
      {Event::MouseMoved, "  3   4  ", {3.0f, 4.0f}},
      {Event::MouseMoved, " 5", {5.0f, std::nullopt}},
      {Event::MouseMoved, " 1 2 3 4 5", {1.0f, 2.0f}},             // a fourth number is ignored
      {Event::MouseMoved, "10 20", {std::nullopt, std::nullopt}},  // no leading blank
      {Event::MouseMoved, " -1 7", {std::nullopt, 7.0f}},          // -1 is never sent
      {Event::MousePressed, " -1", {std::nullopt}},
      {Event::MousePressed, " 1", {1.0f}},
      {Event::KeyPressed, " 65", {65.0f}},
      {Event::KeyReleased, " abc", {0.0f}},  // non-numbers read as 0
      {Event::KeyReleased, "", {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.text << "'");
    EditorEventSource source(c.event);
    EXPECT_TRUE(source.isPolledSource());
    EXPECT_EQ(talk(source, c.text), std::nullopt);
    EXPECT_EQ(pollAll(source), c.first);
    // With parentheses this is one empty optional per output; braces would build a single element
    // holding the count.
    EXPECT_EQ(pollAll(source), Sent(c.first.size())) << "polled again it sends nothing";
  }
}

TEST(EditorEventSourceTest, PortsPerEvent) {
  EXPECT_EQ(test::portsOf(EditorEventSource(Event::MouseMoved)), (test::Ports{0, 0, 0, 2}));
  EXPECT_EQ(test::portsOf(EditorEventSource(Event::KeyPressed)), (test::Ports{0, 0, 0, 1}));
}

// The packed note-on the MIDI objects read: status, note, velocity, 0 from the low byte up.
uint32_t noteOn(uint32_t note, uint32_t velocity) {
  // noteOn(60, 100) is 0x90 | 0x3C00 | 0x640000 = 0x643C90.
  return 0x90u | note << 8 | velocity << 16;
}

// The words travel as float bit patterns, often denormal, so they are compared as integers. The
// loop ends on an empty optional, not on a value of 0.
std::vector<uint32_t> drainKeyboard(KeyboardSource& keyboard) {
  std::vector<uint32_t> words;
  while (auto value = poll(keyboard))
    words.push_back(floatToBits(*value));
  return words;
}

// The sign selects the velocity: 100 above zero, otherwise 0. The size is the note, limited to
// 127. The last key has no positive counterpart in 32 bits, so plain negation would overflow.
TEST(KeyboardTest, KeysBecomeNoteOns) {
  struct Case {
    const char* key;
    uint32_t word;
  } cases[] = {
      {"60", noteOn(60, 100)},
      {"-60", noteOn(60, 0)},
      {"0", noteOn(0, 0)},
      {"1", noteOn(1, 100)},
      {"x", noteOn(0, 0)},
      {"300", noteOn(127, 100)},  // no data byte above 127 reaches a MIDI port
      {"-2147483648", noteOn(127, 0)},
  };
  KeyboardSource keyboard;
  EXPECT_TRUE(keyboard.isPolledSource());
  std::vector<uint32_t> expected;
  // All keys are queued before the first poll, so their order is checked too.
  for (const Case& c : cases) {
    talk(keyboard, c.key);
    expected.push_back(c.word);
  }
  EXPECT_EQ(drainKeyboard(keyboard), expected);
  EXPECT_EQ(poll(keyboard), std::nullopt);
}

TEST(KeyboardTest, OverfilledRingKeepsTheNewestKeys) {
  KeyboardSource keyboard;
  for (int key = 1; key <= 40; ++key)
    talk(keyboard, std::to_string(key));
  std::vector<uint32_t> expected;
  // Of 40 keys the first 11 are lost and 29 remain.
  for (int key = 12; key <= 40; ++key)
    expected.push_back(noteOn(uint32_t(key), 100));
  EXPECT_EQ(drainKeyboard(keyboard), expected);
}

// Read as a number, such text would give note 0 as "x" does, so it must be caught before parsing.
TEST(KeyboardTest, VariantStepsAreNoKeys) {
  KeyboardSource keyboard;
  talk(keyboard, "_UP");
  talk(keyboard, "_DWN");
  EXPECT_EQ(poll(keyboard), std::nullopt);
}

class VekChatTest : public ::testing::Test {
 protected:
  static constexpr ObjectId kId = 3;
  // Records left by another test would otherwise show up in the next drain.
  void SetUp() override { editorUpdates().discard(); }
  void TearDown() override { editorUpdates().discard(); }

  // Ports stepped to `ports`, every output polled once as the control thread does.
  static void prepare(VekChat& chat, int ports) {
    // A chat starts with one input and one output, so 3 ports take two steps.
    for (int i = 1; i < ports; ++i)
      talk(chat, "_UP");
    pollAll(chat);
  }
  // "<value bits> <output index bits>" as the editor sends it.
  static std::string entry(float value, float output) {
    // entry(1, 0) is "1065353216 0".
    return std::to_string(floatToBits(value)) + " " + std::to_string(floatToBits(output));
  }
};

TEST_F(VekChatTest, InputValuesGoToTheEditorWithTheirIndex) {
  VekChat chat(kId);
  prepare(chat, 3);
  EXPECT_FALSE(chat.kin(0.5f, 2));
  // The value comes first, then the input index, itself sent as a float.
  EXPECT_EQ(drainEditorUpdates(), updateRecord(kId, 0.5f) + updateRecord(kId, 2.0f));
  chat.kin(1, 0);
  chat.kin(1, 0);  // appends: chat values are never merged
  EXPECT_EQ(drainEditorUpdates(), updateRecord(kId, 1) + updateRecord(kId, 0) +
                                      updateRecord(kId, 1) + updateRecord(kId, 0));
}

TEST_F(VekChatTest, EntriesLeaveInOrderOnTheirOutputs) {
  VekChat chat(kId);
  prepare(chat, 3);
  talk(chat, entry(10, 2));
  // Queued second although its output is polled first, so only the waiting head can hold it back.
  talk(chat, entry(20, 0));
  // The head waits for output 3; output 1's entry behind it waits for the next cycle.
  EXPECT_EQ(pollAll(chat), (Sent{std::nullopt, std::nullopt, 10.0f}));
  EXPECT_EQ(pollAll(chat), (Sent{20.0f, std::nullopt, std::nullopt}));
  EXPECT_EQ(pollAll(chat), Sent(3));
}

TEST_F(VekChatTest, EntriesForUnpolledOrMissingOutputsAreDropped) {
  VekChat chat(kId);
  talk(chat, entry(1, 0));  // output 1 never polled yet: overwritten by the next entry
  talk(chat, entry(2, 0));
  // Finds nothing, but marks the output as polled, which lets the 3 through.
  EXPECT_EQ(poll(chat, 0), std::nullopt);
  talk(chat, entry(3, 0));
  EXPECT_EQ(poll(chat, 0), 3.0f);
  // Output indexes 9, 10, -1, NaN and a non-float pattern read as a NaN.
  for (float output : {9.0f, 10.0f, -1.0f, std::nanf("")})
    talk(chat, entry(5, output));
  talk(chat, "5 -1");
  talk(chat, entry(4, 0));
  // Only the head can leave, so one bad entry kept in the ring would block this 4.
  EXPECT_EQ(poll(chat, 0), 4.0f);
  EXPECT_EQ(poll(chat, 0), std::nullopt);
}

TEST_F(VekChatTest, OverfilledRingKeepsTheNewestEntries) {
  VekChat chat(kId);
  prepare(chat, 1);
  for (int i = 1; i <= 20; ++i)
    talk(chat, entry(float(i), 0));
  std::vector<float> sent;
  while (auto value = poll(chat, 0))
    sent.push_back(*value);
  std::vector<float> expected;
  // Entries 1 to 5 are lost and 15 remain.
  for (int i = 6; i <= 20; ++i)
    expected.push_back(float(i));
  EXPECT_EQ(sent, expected);
}

TEST_F(VekChatTest, EntryForARemovedOutputDoesNotBlockTheRing) {
  VekChat chat(kId);
  prepare(chat, 2);
  talk(chat, entry(1, 1));
  // Removes the output that the head entry waits for; the 2 behind it must still get out.
  talk(chat, "_DWN");
  talk(chat, entry(2, 0));
  EXPECT_EQ(pollAll(chat), (Sent{2.0f}));
  talk(chat, "_UP");
  talk(chat, entry(3, 1));  // output 2 is back but not polled since: dropped
  talk(chat, entry(4, 0));
  EXPECT_EQ(pollAll(chat), (Sent{4.0f, std::nullopt}));
}

TEST_F(VekChatTest, StepsChangeInputsAndOutputsTogether) {
  VekChat chat(kId);
  EXPECT_EQ(test::portsOf(chat), (test::Ports{0, 0, 1, 1}));
  talk(chat, "_DWN");
  EXPECT_EQ(test::portsOf(chat), (test::Ports{0, 0, 1, 1}));
  for (int i = 0; i < 12; ++i)
    talk(chat, "_UP");
  // 1 + 12 steps would be 13, but the count stops at 9.
  EXPECT_EQ(test::portsOf(chat), (test::Ports{0, 0, 9, 9}));
  talk(chat, "_other");
  EXPECT_EQ(test::portsOf(chat), (test::Ports{0, 0, 9, 9}));
  talk(chat, "_DWN");
  // The four surplus steps were not stored, so one step down shows at once.
  EXPECT_EQ(test::portsOf(chat), (test::Ports{0, 0, 8, 8}));
}

}  // namespace
}  // namespace vek::test
