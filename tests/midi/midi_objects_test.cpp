// midiMessage, voiceAllocator and the input side of midiIn without a port: the event ring, the
// arrival rules and the system-exclusive table.
#include "midi/midi_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "engine/numeric.h"
#include "tests/support/failure_text.h"

namespace vek::test {
namespace {

// A MIDI message travels through the objects as the bit pattern of one float, status in the lowest
// byte: 0x90, 60, 100 becomes 0x00643C90. Such values are compared by their bits, not as numbers.
float midiValue(uint8_t status, uint8_t data1, uint8_t data2) {
  return bitsToFloat(packMidi(status, data1, data2));
}

// conversate reads the command and leaves its answer in the same buffer, so the buffer has the
// full object text capacity however short the command is. strcpy checks nothing, so the text must
// fit in it.
std::string reply(PatchObject& object, const std::string& text) {
  std::vector<char> buffer(kObjectTextCapacity);
  std::strcpy(buffer.data(), text.c_str());
  object.conversate(buffer.data());
  return buffer.data();
}

// What each output of `object` sends after a hot input; nothing is -1.
std::vector<float> outputs(PatchObject& object) {
  std::vector<float> sent;
  for (int port = 0; port < object.controlOutCount; ++port) {
    float v = -1;
    sent.push_back(object.kout(&v, port) ? v : -1.0f);
  }
  return sent;
}

// The returned pointer lets a test look at the samples, while the handle is what a control input
// receives. The table stays registered until the caller removes the handle.
std::shared_ptr<Table> tableOf(std::vector<float> samples, TableHandle& handle) {
  auto table = std::make_shared<Table>();
  TableSamples data = allocateSamples(int64_t(samples.size()));
  std::copy(samples.begin(), samples.end(), data.get());
  table->install({std::move(data), int32_t(samples.size()), 0});
  handle = tableRegistry().add(table);
  return table;
}

// A new object composes: inputs 0 to 2 hold the bytes and input 3 is the trigger. After one _UP
// the same object parses, so the composed value can be fed straight back into input 0.
TEST(MidiMessage, ComposesAndParsesTheSameBytes) {
  MidiMessage message;
  EXPECT_EQ(message.controlInCount, 4);
  message.kin(0x90, 0);
  message.kin(60, 1);
  // The fraction is cut, not rounded: 100.7 becomes 100, which is the 0x64 in the composed bits.
  message.kin(100.7f, 2);
  ASSERT_TRUE(message.kin(1, 3));
  float composed = 0;
  ASSERT_TRUE(message.kout(&composed, 0));
  EXPECT_EQ(floatToBits(composed), 0x00643C90u);

  reply(message, "_UP");
  ASSERT_EQ(message.controlOutCount, 4);
  ASSERT_TRUE(message.kin(composed, 0));
  EXPECT_EQ(outputs(message), (std::vector<float>{144, 60, 100, 0}));
}

TEST(MidiMessage, ParseSendsTheMessageLengthAndRefusesInvalidStatus) {
  MidiMessage message;
  reply(message, "_UP");
  struct Case {
    uint8_t status;
    int length;  // 0: refused
  };
  // Lengths count the status byte, so 0xC5 and 0xDF, which carry one data byte, give 2. The
  // refused ones are 0x7F, which lacks the status bit, the system exclusive bytes 0xF0 and 0xF7,
  // and undefined system statuses.
  const Case cases[] = {{0x80, 3}, {0xBF, 3}, {0xC5, 2}, {0xDF, 2}, {0xE0, 3}, {0xF1, 2},
                        {0xF2, 3}, {0xF3, 2}, {0xF6, 1}, {0xF8, 1}, {0xFF, 1}, {0x7F, 0},
                        {0xF0, 0}, {0xF4, 0}, {0xF5, 0}, {0xF7, 0}, {0xF9, 0}, {0xFD, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.status));
    float value = midiValue(c.status, 11, 22);
    if (c.length == 0) {
      EXPECT_EQ(failureText([&] { message.kin(value, 0); }),
                "midiMessage:: 1st input: this input is not a valid midi Message.");
      continue;
    }
    ASSERT_TRUE(message.kin(value, 0));
    // Data bytes past the message's length are not sent even though they were packed: 0xC5 with 11
    // and 22 gives 197, 11, nothing, 0.
    std::vector<float> want = {float(c.status), c.length > 1 ? 11.0f : -1,
                               c.length > 2 ? 22.0f : -1, 0};
    EXPECT_EQ(outputs(message), want);
  }
  // A table reference is no message: ignored, not hot.
  TableHandle handle;
  auto table = tableOf({1, 2}, handle);
  EXPECT_FALSE(message.kin(TableRegistry::asValue(handle), 0));
  tableRegistry().remove(handle);
}

// The second _UP gives the table variant: input 0 takes the system exclusive reference, input 1
// the user's table and input 2 is a trigger that sends the user's table on.
TEST(MidiMessage, TableVariantCopiesSystemExclusiveIntoTheUsersTable) {
  MidiMessage message;
  reply(message, "_UP");
  reply(message, "_UP");
  ASSERT_EQ(message.controlInCount, 3);
  TableHandle userHandle, sysexHandle, otherHandle;
  auto user = tableOf({0}, userHandle);
  auto sysex = tableOf({0xF0, 0x7E, 0x01, 0xF7}, sysexHandle);
  auto other = tableOf({5}, otherHandle);
  float userValue = TableRegistry::asValue(userHandle);

  EXPECT_FALSE(message.kin(TableRegistry::asValue(sysexHandle), 0));  // no user table yet
  EXPECT_FALSE(message.kin(1, 2));
  EXPECT_EQ(failureText([&] { message.kin(3.5f, 1); }),
            "midiMessage: this input is for tables only.");
  EXPECT_EQ(failureText([&] { message.kin(userValue, 1); }), "");
  ASSERT_TRUE(message.kin(TableRegistry::asValue(sysexHandle), 0));
  // A finished copy is announced by a 1 on the second output; the table reference itself waits for
  // the trigger on input 2.
  EXPECT_EQ(outputs(message), (std::vector<float>{-1, 1}));
  {
    // The copy also resizes the user's table, here from 1 sample to 4. The braces end the guard
    // before the object gets more input.
    TableGuard guard(*user);
    ASSERT_EQ(guard.size(), 4);
    EXPECT_EQ(std::vector<float>(guard.data(), guard.data() + 4),
              (std::vector<float>{0xF0, 0x7E, 0x01, 0xF7}));
  }
  ASSERT_TRUE(message.kin(1, 2));
  std::vector<float> sent = outputs(message);
  EXPECT_EQ(floatToBits(sent[0]), userHandle);
  EXPECT_EQ(sent[1], -1);

  // The second table is taken in spite of the raised warning, which is why the next trigger sends
  // otherHandle.
  EXPECT_EQ(failureText([&] { message.kin(TableRegistry::asValue(otherHandle), 1); }),
            "midiMessage ::1st input: WARNING: you have connected 2 or more tables to here. The "
            "last table is used; after any disconnect, none is used.");
  ASSERT_TRUE(message.kin(1, 2));
  EXPECT_EQ(floatToBits(outputs(message)[0]), otherHandle);
  // Stepping down forgets the table: back up, the trigger is cold.
  reply(message, "_DWN");
  reply(message, "_UP");
  EXPECT_FALSE(message.kin(1, 2));
  for (TableHandle h : {userHandle, sysexHandle, otherHandle})
    tableRegistry().remove(h);
}

struct Allocation {
  float voice, note, velocity, release;
};

// Outputs are read only when the input was hot. An ignored message therefore gives -1 in all four
// fields, and a voice of -1 means no voice was touched.
Allocation play(VoiceAllocator& voices, uint8_t status, uint8_t note, uint8_t velocity) {
  if (!voices.kin(midiValue(status, note, velocity), 0)) return {-1, -1, -1, -1};
  std::vector<float> o = outputs(voices);
  return {o[0], o[1], o[2], o[3]};
}

TEST(VoiceAllocator, TakesFreeVoicesStealsTheOldestAndReleasesByNote) {
  VoiceAllocator voices;
  EXPECT_EQ(failureText([&] { voices.kin(0.5f, 1); }),
            "voiceAllocator:: 2nd controlinput: voiceAllocator can allocate 1 to 32 voices.");
  EXPECT_NE(failureText([&] { voices.kin(33, 1); }), "");
  voices.kin(2, 1);
  Allocation a = play(voices, 0x90, 60, 100);
  EXPECT_EQ((std::vector<float>{a.voice, a.note, a.velocity, a.release}),
            (std::vector<float>{0, 60, 100, -1}));
  // The pauses give the notes clearly different ages, so which voice is the oldest does not depend
  // on how fast the test runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(play(voices, 0x91, 62, 90).voice, 1);  // any channel
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // Both voices are taken, 0 by note 60 and 1 by the younger note 62, so note 64 must get voice 0.
  Allocation stolen = play(voices, 0x90, 64, 80);
  EXPECT_EQ(stolen.voice, 0);
  EXPECT_EQ(stolen.note, 64);
  // Note 60 was stolen: its note-off finds no voice.
  EXPECT_EQ(play(voices, 0x80, 60, 0).voice, -1);
  // A note-off sends only the voice and a release of 0; note and velocity stay silent.
  Allocation off = play(voices, 0x80, 64, 0);
  EXPECT_EQ((std::vector<float>{off.voice, off.note, off.velocity, off.release}),
            (std::vector<float>{0, -1, -1, 0}));
  // Velocity 0 is a note-off; other statuses are ignored.
  EXPECT_EQ(play(voices, 0x90, 62, 0).voice, 1);
  EXPECT_EQ(play(voices, 0xB0, 62, 10).voice, -1);
  EXPECT_EQ(play(voices, 0x70, 62, 10).voice, -1);
}

TEST(VoiceAllocator, NeverHandsOutAVoiceOutsideTheCountOverRandomTraffic) {
  std::mt19937 random(7);
  VoiceAllocator voices;
  for (int round = 0; round < 2000; ++round) {
    // The voice count changes every 97 rounds while notes may still be held, starting with round 0
    // so that a count is set before the first note.
    if (round % 97 == 0) voices.kin(float(1 + random() % 32), 1);
    // The statuses run from 0x80 to 0x9F, note-offs and note-ons on all sixteen channels. The
    // fixed seed makes a failing run repeatable.
    uint8_t status = uint8_t(0x80 + random() % 0x20), note = uint8_t(random() % 128);
    Allocation a = play(voices, status, note, uint8_t(random() % 128));
    EXPECT_LT(a.voice, 32);
    EXPECT_GE(a.voice, -1);
  }
}

TEST(MidiEventRing, AFullRingDropsTheNewestAndKeepsTheUnreadInOrder) {
  MidiEventRing ring;
  for (uint32_t i = 0; i < MidiEventRing::kCapacity; ++i)
    ASSERT_TRUE(ring.push({i, i}));
  // The refused event must leave no trace: the pops below see 0 up to kCapacity - 1 and never 999.
  EXPECT_FALSE(ring.push({999, 0}));
  MidiEvent e;
  for (uint32_t i = 0; i < MidiEventRing::kCapacity; ++i) {
    ASSERT_TRUE(ring.pop(e));
    EXPECT_EQ(e.message, i);
  }
  EXPECT_FALSE(ring.pop(e));
  // Two threads: every event that went in comes out once, in order.
  std::atomic<bool> done{false};
  std::vector<uint32_t> taken;
  std::thread reader([&] {
    MidiEvent got;
    for (bool last = false; !last;) {
      // The flag is read before draining. Once it reads true all pushes are over, so this last
      // pass empties the ring; read after draining, it could miss events pushed in between.
      last = done.load();
      while (ring.pop(got))
        taken.push_back(got.message);
    }
  });
  // The writer does not retry when the ring is full, so the number accepted depends on timing and
  // is counted rather than expected to be 20000.
  uint32_t accepted = 0;
  for (uint32_t i = 0; i < 20000; ++i)
    accepted += ring.push({i, 0}) ? 1 : 0;
  done = true;
  reader.join();
  EXPECT_EQ(taken.size(), accepted);
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
}

TEST(MidiIn, ArrivalsSkipClockAndSensingKeepTimeCodeAndFillTheSysexTable) {
  MidiIn in;
  MidiInputDevice& device = in.device();
  const unsigned char clock[] = {0xF8}, sensing[] = {0xFE}, timeCode[] = {0xF1, 0x23},
                      note[] = {0x90, 60, 100}, sysex[] = {0xF0, 0x43, 0x10, 0xF7};
  for (auto* m : {clock, sensing})
    device.arrived(m, 1);
  device.arrived(timeCode, 2);
  device.arrived(note, 3);
  device.arrived(sysex, 4);
  float v = 0, t = -1;
  ASSERT_TRUE(in.kout(&v, 0));
  // The time code comes out first because the clock and sensing bytes before it left no entry in
  // the ring.
  EXPECT_EQ(floatToBits(v), 0x23F1u);
  EXPECT_TRUE(in.kout(&t, 1));
  EXPECT_GE(t, 0.0f);
  EXPECT_FALSE(in.kout(&t, 1));  // one time per message
  // Asking with get takes the message out of the ring just as kout does, so the next kout yields
  // the system exclusive.
  EXPECT_EQ(reply(in, "get"), "#903c64");
  ASSERT_TRUE(in.kout(&v, 0));
  // A system exclusive is queued as a reference to the device's own table, not as packed bytes;
  // the bytes are looked up through the registry.
  ASSERT_EQ(floatToBits(v), device.sysexHandle());
  std::shared_ptr<Table> table = tableRegistry().lookup(v);
  ASSERT_TRUE(table);
  {
    TableGuard guard(*table);
    ASSERT_EQ(guard.size(), 4);
    EXPECT_EQ(guard.data()[1], float(0x43));
  }
  EXPECT_FALSE(in.kout(&v, 0));
  EXPECT_EQ(reply(in, "get"), "");

  // A message that begins with a data byte is wrong MIDI, raised once.
  const unsigned char stray[] = {0x3C, 0x40};
  // The arrival itself raises nothing. The error waits for the next call from the control side,
  // and the call after that answers normally.
  device.arrived(stray, 2);
  EXPECT_EQ(failureText([&] { reply(in, "getport"); }),
            "midiIn:: received wrong midi, probably following continuous messages - start "
            "midiIn, then turn your device off and on.");
  EXPECT_EQ(reply(in, "getport"), "0");
  EXPECT_EQ(reply(in, "_x"), "");
}

TEST(MidiIn, ASysexRewrittenWhileTheControlThreadCopiesItIsNeverTorn) {
  MidiIn in;
  MidiMessage message;
  reply(message, "_UP");
  reply(message, "_UP");
  TableHandle userHandle;
  auto user = tableOf({0}, userHandle);
  message.kin(TableRegistry::asValue(userHandle), 1);
  // The device keeps one table handle for all its system exclusives, so the reference can be taken
  // once, before any message has arrived.
  float reference = TableRegistry::asValue(in.device().sysexHandle());
  std::atomic<bool> done{false};
  std::thread midiThread([&] {
    std::vector<unsigned char> bytes;
    for (int n = 0; !done.load(); ++n) {
      // Each message is uniform after its first byte, and its length tells its fill.
      uint8_t fill = uint8_t(n % 100);
      // A fill of 5 gives 7 bytes: 0xF0, five 5s and 0xF7. A reader that sees n samples therefore
      // expects n - 2 in every middle place, and a mix of two messages shows up as a mismatch.
      bytes.assign(std::size_t(2 + fill), fill);
      bytes[0] = 0xF0;
      bytes.back() = 0xF7;
      in.device().arrived(bytes.data(), bytes.size());
    }
  });
  for (int i = 0; i < 3000; ++i) {
    message.kin(reference, 0);
    TableGuard guard(*user);
    int32_t n = guard.size();
    // Nothing lies between the ends yet: the user's table starts with 1 sample, and a fill of 0
    // gives just the two framing bytes.
    if (n < 3) continue;
    for (int32_t k = 1; k + 1 < n; ++k)
      ASSERT_EQ(guard.data()[k], float(n - 2)) << k;
  }
  done = true;
  // The thread uses the device inside in, so it must have ended before in is destroyed.
  midiThread.join();
  tableRegistry().remove(userHandle);
}

}  // namespace
}  // namespace vek::test
