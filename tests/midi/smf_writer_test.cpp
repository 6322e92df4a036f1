// Writing Standard MIDI Files and checking the bytes: running status, system exclusive, tempo
// and meta events, track chunks and the header patched at close.
#include <gtest/gtest.h>

#include "tests/midi/smf_test_support.h"

namespace vek::test {
namespace {

using E = SmfEvent;

// The bytes of a file written with these records on track 0 and closed.
Bytes written(const TempDir& dir, const std::vector<SmfEvent>& events, int32_t format = 0) {
  // The name is fixed, so a second call with the same folder replaces the file of the first.
  std::string path = dir.file("w.mid");
  // Starts at -1 so that the check for 0 below proves that opening for writing sets the count.
  int32_t tracks = -1;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function has
  // to return bytes.
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(tracks, 0);
  // The result counts the records taken, including those that leave no bytes in the file, such as
  // the stray ones in WhatIsNoMessageIsIgnored.
  EXPECT_EQ(WriteSMF(h, 0, events.data(), int32_t(events.size())), int32_t(events.size()));
  // Closing has to come before the read, since the header is completed only then.
  CloseSMF(h);
  return readBytes(path);
}

// A one-track file of format 0 and division 480 around the track data.
Bytes fileOf(const Bytes& trackData) {
  // The division is 480 because written() never sets one, so this also pins down the default.
  return cat({header(0, 1, 480), track(trackData)});
}

// One row of the table below: the records handed to WriteSMF and the bytes they must become. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct WriteCase {
  const char* name;
  std::vector<SmfEvent> events;
  Bytes trackData;  // before the end-of-track event
};

class SmfWriteRecords : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SmfWriteRecords, RecordsBecomeTheseBytes) {
  TempDir dir;
  // The whole file is compared, so a wrong chunk length or track count fails here as well as a
  // wrong event byte.
  EXPECT_EQ(written(dir, GetParam().events), fileOf(GetParam().trackData));
}

// A channel status equal to the last one is left out: the second 0x90 vanishes, while 0x80 is
// written. Deltas are stored in groups of seven bits, so 0x80 becomes 0x81 0x00, and 0x0FFFFFFF is
// the most that four groups hold. Status 0 marks a tempo, whose three data bytes are never taken
// for a status. System exclusive bytes come one to a record and are held back until 0xF7; the
// event then carries the first record's delta, 3 and not 9, and a length of 5 that includes the
// 0xF7. Ignored records lose their deltas too, so the last note keeps 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmfWriteRecords,
    ::testing::Values(
        WriteCase{"RunningStatusOmitsTheRepeatedStatus",
                  {E{0, 0x90, 60, 100, 0}, E{10, 0x90, 62, 100, 0}, E{10, 0x80, 60, 0, 0}},
                  {0x00, 0x90, 60, 100, 0x0A, 62, 100, 0x0A, 0x80, 60, 0}},
        WriteCase{"ProgramChangeHasOneDataByte",
                  {E{0, 0xC3, 7, 99, 0}, E{0x80, 0xC3, 8, 99, 0}},
                  {0x00, 0xC3, 7, 0x81, 0x00, 8}},
        WriteCase{"TempoIsAMetaEventAndKeepsRunningStatus",
                  {E{0, 0x90, 1, 2, 0}, E{5, 0, 0x07, 0xA1, 0x20}, E{6, 0x90, 3, 4, 0}},
                  {0x00, 0x90, 1, 2, 0x05, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x06, 3, 4}},
        WriteCase{
            "TempoBytesThatLookLikeSystemExclusiveStayATempo",
            {E{0, 0, 0xF0, 0x00, 0x00}, E{0, 0, 0xF7, 0x12, 0x34}},
            {0x00, 0xFF, 0x51, 0x03, 0xF0, 0x00, 0x00, 0x00, 0xFF, 0x51, 0x03, 0xF7, 0x12, 0x34}},
        WriteCase{"SystemExclusiveFromItsSixRecords",
                  {E{3, 0xF0, 0xF0, 0, 0}, E{9, 0xF0, 0x7E, 0, 0}, E{9, 0xF0, 0x7F, 0, 0},
                   E{9, 0xF0, 0x09, 0, 0}, E{9, 0xF0, 0x01, 0, 0}, E{9, 0xF0, 0xF7, 0, 0}},
                  {0x03, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
        WriteCase{"SystemExclusiveIsWrittenWholeAfterRecordsBetweenItsBytes",
                  {E{0, 0xF0, 0xF0, 0, 0}, E{0, 0xF0, 0x41, 0, 0}, E{2, 0x90, 1, 2, 0},
                   E{0, 0xF0, 0xF7, 0, 0}},
                  {0x02, 0x90, 1, 2, 0x00, 0xF0, 0x02, 0x41, 0xF7}},
        WriteCase{"RealTimeMessagesKeepTheRunningStatus",
                  {E{0, 0x90, 1, 2, 0}, E{0, 0xF8, 9, 9, 0}, E{0, 0x90, 3, 4, 0},
                   E{0, 0xF2, 5, 6, 0}, E{0, 0xF2, 7, 8, 0}},
                  {0x00, 0x90, 1, 2, 0x00, 0xF8, 0x00, 3, 4, 0x00, 0xF2, 5, 6, 0x00, 7, 8}},
        WriteCase{
            "WhatIsNoMessageIsIgnored",
            {E{1, 0x01, 1, 1, 0}, E{1, 0x7F, 1, 1, 0}, E{1, 0xF7, 1, 1, 0}, E{1, 0xFF, 0x2F, 0, 0},
             E{1, 0xF0, 0x41, 0, 0}, E{1, 0xF0, 0xF7, 0, 0}, E{4, 0x90, 1, 2, 0}},
            {0x04, 0x90, 1, 2}},
        WriteCase{"DeltasBeyondFourGroupsAreClamped",
                  {E{0x0FFFFFFF, 0x90, 1, 2, 0}, E{0x10000000, 0x90, 3, 4, 0},
                   E{0xFFFFFFFF, 0x90, 5, 6, 0}, E{0x3FFF, 0x90, 7, 8, 0}},
                  {0xFF, 0xFF, 0xFF, 0x7F, 0x90, 1, 2, 0xFF, 0xFF, 0xFF, 0x7F, 3,
                   4,    0xFF, 0xFF, 0xFF, 0x7F, 5, 6, 0xFF, 0x7F, 7,    8}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// Data bytes that a message does not use are 0 in these records, because they are not stored and
// could not be compared after reading otherwise. The delta of 200000 takes three groups, 0x8C 0x9A
// 0x40.
TEST(SmfWrite, ReadingBackGivesTheRecordsWritten) {
  TempDir dir;
  std::vector<SmfEvent> events = {
      E{0, 0, 0x07, 0xA1, 0x20}, E{0, 0xC0, 5, 0, 0},       E{0, 0x90, 60, 100, 0},
      E{96, 0x90, 60, 0, 0},     E{4, 0xF0, 0xF0, 0, 0},    E{0, 0xF0, 0x7E, 0, 0},
      E{0, 0xF0, 0x7F, 0, 0},    E{0, 0xF0, 0x09, 0, 0},    E{0, 0xF0, 0x01, 0, 0},
      E{0, 0xF0, 0xF7, 0, 0},    E{200000, 0xB0, 7, 90, 0}, E{1, 0xE0, 0, 64, 0},
      E{0, 0xD0, 33, 0, 0},      E{0, 0xA0, 60, 5, 0},      E{0, 0xF3, 2, 0, 0},
  };
  std::string path = dir.file("back.mid");
  int32_t format = 0, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetSMFResolution(h), 0) << "write mode";
  // Set before the first record, and checked again through the header once the file is reopened.
  EXPECT_EQ(SetSMFResolution(h, 96), 96);
  SmfEvent none[1];
  // The reading calls on a handle opened for writing give nothing, 0 or -1, and the comparison at
  // the end shows that they leave the file unharmed.
  EXPECT_EQ(ReadSMF(h, 0, none, 1), 0);
  EXPECT_EQ(RewindSMF(h), 0);
  uint8_t* data;
  uint32_t length;
  EXPECT_EQ(ReadMetaEvent(h, 0, 1, &data, &length), -1);
  EXPECT_EQ(WriteSMF(h, 0, events.data(), 0), 0);
  // In pieces, as a caller passing its buffer on would.
  EXPECT_EQ(WriteSMF(h, 0, events.data(), 7), 7);
  // The first seven records end inside the system exclusive message, after its 0x7F, so the bytes
  // gathered so far must survive from one call to the next.
  EXPECT_EQ(WriteSMF(h, 0, events.data() + 7, int32_t(events.size()) - 7),
            int32_t(events.size()) - 7);
  CloseSMF(h);
  h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetSMFResolution(h), 96);
  EXPECT_EQ(tracks, 1);
  EXPECT_EQ(readTrack(h, 0), events);
  CloseSMF(h);
}

// A chunk begins whenever the track number differs from that of the previous write, so 0, 1, 1, 0
// gives three chunks. The file was opened as format 0, which allows one track, and its header ends
// up as format 1. Running status starts afresh in each chunk: the second note of the middle track
// omits 0x90, but the last track writes it again.
TEST(SmfWrite, TracksAreChunksOneAfterAnother) {
  TempDir dir;
  std::string path = dir.file("tracks.mid");
  int32_t format = 0, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
  ASSERT_NE(h, nullptr);
  SmfEvent a{0, 0x90, 1, 2, 0}, b{0, 0x90, 3, 4, 0}, c{0, 0x90, 5, 6, 0};
  WriteSMF(h, 0, &a, 1);
  WriteSMF(h, 1, &b, 1);
  WriteSMF(h, 1, &b, 1);
  WriteSMF(h, 0, &c, 1);  // an earlier track number begins one more chunk
  CloseSMF(h);
  EXPECT_EQ(readBytes(path),
            cat({header(1, 3, 480), track({0x00, 0x90, 1, 2}),
                 track({0x00, 0x90, 3, 4, 0x00, 3, 4}), track({0x00, 0x90, 5, 6})}));
}

// The header takes its format from the low part of the argument, so 0x10002 becomes 2. A negative
// division is stored as its 16-bit pattern: -6360 is 65536 - 6360 = 59176, or 0xE728.
TEST(SmfWrite, FormatAndDivisionReachTheHeader) {
  TempDir dir;
  std::string path = dir.file("fmt.mid");
  struct {
    int32_t format;
    int32_t division;  // 0: left as it is
    Bytes expected;
  } cases[] = {
      {0, 0, cat({header(0, 1, 480), track({0x00, 0x90, 1, 2})})},
      {1, 96, cat({header(1, 1, 96), track({0x00, 0x90, 1, 2})})},
      {0x10002, -6360, cat({header(2, 1, 0xE728), track({0x00, 0x90, 1, 2})})},
  };
  for (const auto& c : cases) {
    int32_t format = c.format, tracks;
    SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
    ASSERT_NE(h, nullptr);
    if (c.division != 0) SetSMFResolution(h, c.division);
    SmfEvent e{0, 0x90, 1, 2, 0};
    WriteSMF(h, 0, &e, 1);
    CloseSMF(h);
    EXPECT_EQ(readBytes(path), c.expected) << c.format;
  }
  // A file closed without any track keeps a valid header of no tracks, with its division.
  int32_t format = 0, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
  SetSMFResolution(h, 240);
  CloseSMF(h);
  EXPECT_EQ(readBytes(path), header(0, 0, 240));
  // A file that cannot be created gives a null handle, which callers must check before they write.
  EXPECT_EQ(OpenSMF(dir.file("no/such/folder.mid").c_str(), &format, 'w', &tracks), nullptr);
}

// WriteMetaEvent gets no length, so the type decides it. Texts and type 0x7F run to the first zero
// byte, which makes "cue\0hidden" three bytes long. Types such as 0x51 or 0x58 have a fixed size
// and read that many bytes, so the caller's data must be at least that long. 0x21 is written with
// length 0 whatever the data.
TEST(SmfWrite, MetaEventLengthsComeFromTheirType) {
  TempDir dir;
  struct {
    int32_t type;
    const char* data;
    uint32_t delta;
    // A null pointer counts as an empty text, but for a type of fixed size it is an error, -1.
    int32_t result;
    Bytes trackData;
  } cases[] = {
      {0x00, "\x01\x02", 0, 0, {0x00, 0xFF, 0x00, 0x02, 0x01, 0x02}},
      {0x01, "hello", 5, 0, {0x05, 0xFF, 0x01, 0x05, 'h', 'e', 'l', 'l', 'o'}},
      {0x03, "", 0, 0, {0x00, 0xFF, 0x03, 0x00}},
      {0x03, nullptr, 0, 0, {0x00, 0xFF, 0x03, 0x00}},
      {0x07, "cue\0hidden", 0, 0, {0x00, 0xFF, 0x07, 0x03, 'c', 'u', 'e'}},
      {0x20, "\x05", 0, 0, {0x00, 0xFF, 0x20, 0x01, 0x05}},
      {0x51, "\x07\xA1\x20", 0, 0, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}},
      {0x54, "\x01\x02\x03\x04\x05", 0, 0, {0x00, 0xFF, 0x54, 0x05, 1, 2, 3, 4, 5}},
      {0x58, "\x04\x02\x18\x08", 0, 0, {0x00, 0xFF, 0x58, 0x04, 4, 2, 24, 8}},
      {0x59, "\x01\x01", 0, 0, {0x00, 0xFF, 0x59, 0x02, 1, 1}},
      {0x7F, "seq", 0, 0, {0x00, 0xFF, 0x7F, 0x03, 's', 'e', 'q'}},
      {0x21, "ignored", 0, 0, {0x00, 0xFF, 0x21, 0x00}},
      {0x58, nullptr, 0, -1, {}},
      {0x01, "late", 0xFFFFFFFF, 0, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x04, 'l', 'a', 't', 'e'}},
  };
  for (const auto& c : cases) {
    std::string path = dir.file("meta.mid");
    int32_t format = 0, tracks;
    SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WriteMetaEvent(h, 0, c.type, c.data, c.delta), c.result) << c.type;
    CloseSMF(h);
    // Data that cannot be written begins no track.
    EXPECT_EQ(readBytes(path), c.result == 0 ? fileOf(c.trackData) : header(0, 0, 480)) << c.type;
  }
  // A null handle is answered with 0, the same value as success, so the result does not tell a
  // caller that nothing was written.
  EXPECT_EQ(WriteMetaEvent(nullptr, 0, 1, "x", 0), 0);
}

TEST(SmfWrite, MetaEventsWrittenAreFoundAgain) {
  TempDir dir;
  std::string path = dir.file("meta.mid");
  int32_t format = 1, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
  ASSERT_NE(h, nullptr);
  SmfEvent notes[] = {E{10, 0x90, 60, 100, 0}, E{20, 0x90, 60, 0, 0}};
  WriteMetaEvent(h, 0, 3, "piano", 0);
  WriteSMF(h, 0, &notes[0], 1);
  // The delta counts from the note before it, so the marker stands at tick 10 + 5 = 15.
  WriteMetaEvent(h, 0, 6, "verse", 5);
  WriteSMF(h, 0, &notes[1], 1);
  // Ticks begin again at 0 in each track, so this name is found at 7 whatever track 0 holds.
  WriteMetaEvent(h, 1, 3, "second", 7);
  CloseSMF(h);
  h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tracks, 2);
  using Found = std::vector<std::pair<int32_t, std::string>>;
  // Each search runs to the end of the track, yet the next type is found from the start again, and
  // the notes can still be read afterwards.
  EXPECT_EQ(metaEvents(h, 0, 3), (Found{{0, "piano"}}));
  EXPECT_EQ(metaEvents(h, 0, 6), (Found{{15, "verse"}}));
  EXPECT_EQ(metaEvents(h, 1, 3), (Found{{7, "second"}}));
  // The marker's delta goes to the note after it.
  EXPECT_EQ(readTrack(h, 0),
            (std::vector<SmfEvent>{E{10, 0x90, 60, 100, 0}, E{25, 0x90, 60, 0, 0}}));
  CloseSMF(h);
}

}  // namespace
}  // namespace vek::test
