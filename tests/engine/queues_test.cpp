// The MessageQueue's drop, replace and cut rules and the editor update queue's replace and
// drain rules.
#include <gtest/gtest.h>

#include "engine/audio_memory.h"
#include "engine/editor_update_queue.h"
#include "engine/message_queue.h"
#include "engine/numeric.h"
#include "tests/support/allocation_counter.h"

namespace vek::test {
namespace {

// While a message of object 5 waits, a further post for it is dropped, so the older text survives
// and the second pop finds nothing.
TEST(MessageQueue, OnePendingMessagePerObject) {
  MessageQueue q;
  q.post("first", 5);
  q.post("second", 5);
  auto m = q.pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "first");
  EXPECT_EQ(m->id, 5);
  EXPECT_FALSE(q.pop());
}

TEST(MessageQueue, AFullQueueOverwritesItsNewestMessage) {
  MessageQueue q;
  for (int id = 1; id <= 20; ++id)
    q.post("m" + std::to_string(id), uint16_t(id));
  // The queue holds 15 messages. m15 takes the last place and m16 to m20 each overwrite it in
  // turn, so the 14 older ones come out untouched, followed by m20.
  for (int id = 1; id <= 14; ++id)
    EXPECT_EQ(q.pop()->text, "m" + std::to_string(id));
  EXPECT_EQ(q.pop()->text, "m20");
  EXPECT_FALSE(q.pop());
}

TEST(MessageQueue, LongTextsAreCutWithANoteAndLineFeedsBecomeBlanks) {
  MessageQueue q;
  q.post(std::string(300, 'x'), 1);
  q.post("two\nlines", 2);
  q.post(std::string(254, 'y'), 3);
  std::string cut = q.pop()->text;
  // Of the 300 characters the first 133 stay, and the note begins with the dash at index 133. The
  // next check compares from that dash to the end, so nothing may follow the note.
  EXPECT_EQ(cut.substr(0, 134), std::string(133, 'x') + "-");
  EXPECT_EQ(cut.substr(133),
            "-Plugin Error: error message longer than 255 characters!! Vek will probably crash at "
            "exit; please fix and restart Vek!!");
  EXPECT_EQ(q.pop()->text, "two lines");
  // 254 characters still pass whole.
  EXPECT_EQ(q.pop()->text, std::string(254, 'y'));
}

TEST(MessageQueue, ClearEmptiesIt) {
  MessageQueue q;
  q.post("a", 1);
  q.clear();
  EXPECT_FALSE(q.pop());
  q.post("a", 1);  // a cleared message no longer blocks its object
  EXPECT_TRUE(q.pop());
}

// The audio thread posts without the lock or a heap call, into a ring of its own (a full ring
// drops the newer messages); the messages join the queue under its rules (one per object, long
// texts cut, the newest overwritten when full) when the control cycle or the poll takes them.
TEST(MessageQueue, TheAudioThreadPostsWithoutAHeapCallUnderTheSameRules) {
  MessageQueue q;
  q.post("command", 1);
  const std::string longText(300, 'x');
  std::size_t heapCalls = 0;
  {
    AudioThreadScope audio;
    AllocationCounter heap;
    q.post("audio", 2);
    q.post("again", 2);
    q.post(longText, 3);
    q.post("for the command's object", 1);
    heapCalls = heap.count();
  }
  EXPECT_EQ(heapCalls, 0u);
  q.takeAudioPosts();
  EXPECT_EQ(q.pop()->text, "command");
  EXPECT_EQ(q.pop()->text, "audio");
  EXPECT_EQ(q.pop()->text.substr(0, 134), std::string(133, 'x') + "-");
  EXPECT_FALSE(q.pop()) << "the command's object had a message pending";

  {
    AudioThreadScope audio;
    for (int id = 10; id < 30; ++id)
      q.post("m" + std::to_string(id), uint16_t(id));
  }
  // The ring kept 10 to 25; the queue holds 15, the last overwriting 24.
  for (int id = 10; id <= 23; ++id)
    EXPECT_EQ(q.pop()->text, "m" + std::to_string(id));
  EXPECT_EQ(q.pop()->text, "m25");
  EXPECT_FALSE(q.pop());
}

// One call returns one batch, which may leave records behind. An empty result means nothing is
// pending, so tests that need everything repeat the call until then.
std::string drained(EditorUpdateQueue& q) {
  std::string text;
  q.drain(text);
  return text;
}

TEST(EditorUpdateQueue, ReplacingFormKeepsOneRecordWithTheLastValue) {
  EditorUpdateQueue q;
  // Ten posts for object 7 leave a single record with the last value, 10 / 10 = 1.0.
  for (int k = 1; k <= 10; ++k)
    q.postReplacing(7, float(k) / 10);
  q.post(8, 1.0f);
  // The replacing form also overwrites a record that a plain post made.
  q.postReplacing(8, 0.5f);
  EXPECT_EQ(drained(q), "7," + std::to_string(int32_t(floatToBits(1.0f))) + ",8," +
                            std::to_string(int32_t(floatToBits(0.5f))) + ",");
  EXPECT_EQ(drained(q), "");
}

TEST(EditorUpdateQueue, ValuesAreSignedBitPatterns) {
  EditorUpdateQueue q;
  q.post(3, -1.0f);
  // -1.0f has the bits 0xBF800000, which read as a signed 32-bit number give -1082130432.
  EXPECT_EQ(drained(q), "3,-1082130432,");
}

TEST(EditorUpdateQueue, DrainStopsPastNineHundredNinetyNineCharactersAndKeepsTheRest) {
  EditorUpdateQueue q;
  for (int k = 0; k < 400; ++k)
    q.post(uint16_t(k), float(k));
  std::string first = drained(q);
  EXPECT_GT(first.size(), 999u);
  // The record that crosses the limit is written out whole, so a batch may exceed 999 characters
  // by part of one record.
  EXPECT_LT(first.size(), 999u + 40);
  std::string all = first;
  for (std::string more; !(more = drained(q)).empty();)
    all += more;
  // Every record arrives once, in order, also across the ring's end.
  std::string expected;
  for (int k = 0; k < 400; ++k)
    expected += std::to_string(k) + "," + std::to_string(int32_t(floatToBits(float(k)))) + ",";
  EXPECT_EQ(all, expected);
}

TEST(EditorUpdateQueue, AFullRingDropsNewRecords) {
  EditorUpdateQueue q;
  for (int k = 0; k < 1000; ++k)
    q.post(1, float(k));  // 682 records fit
  std::string all;
  for (std::string more; !(more = drained(q)).empty();)
    all += more;
  int records = 0;
  // A record is written as "id,value,", so two commas stand for one record.
  for (char c : all)
    records += c == ',';
  EXPECT_EQ(records / 2, 682);
  // The oldest record, with value 0, is still the first: a full ring refuses the newcomers and
  // overwrites nothing.
  EXPECT_EQ(all.substr(0, 4), "1,0,");
  q.post(2, 0.0f);
  EXPECT_EQ(drained(q), "2,0,");
}

TEST(EditorUpdateQueue, APairIsPostedWholeOrNotAtAll) {
  EditorUpdateQueue q;
  for (int k = 0; k < 681; ++k)
    q.post(1, 0.0f);  // room for one record is left
  q.postPair(2, 1.0f, 0.0f);
  std::string all;
  for (std::string more; !(more = drained(q)).empty();)
    all += more;
  // The pair needs two places and finds one, so neither half may appear. Once the ring is drained,
  // the same call delivers both values in order.
  EXPECT_EQ(all.find(",2,"), std::string::npos);
  q.postPair(2, 1.0f, 0.0f);
  EXPECT_EQ(drained(q), "2," + std::to_string(int32_t(floatToBits(1.0f))) + ",2,0,");
}

TEST(EditorUpdateQueue, DiscardDropsPendingRecords) {
  EditorUpdateQueue q;
  q.post(1, 1.0f);
  q.discard();
  EXPECT_EQ(drained(q), "");
}

}  // namespace
}  // namespace vek::test
