// Reading hand-made Standard MIDI Files byte by byte: records, running status, system
// exclusive, tempo, meta searches, and tracks that end early.
#include <gtest/gtest.h>

#include "tests/midi/smf_test_support.h"

namespace vek::test {
namespace {

using E = SmfEvent;

// The name becomes part of the test's name, where gtest takes letters, digits and underscores
// only, and no name twice.
struct ReadCase {
  const char* name;
  Bytes events;  // of track 0, before its end-of-track event
  std::vector<SmfEvent> expected;
};

// Sixteen empty texts and a note, each 0x0FFFFFFF ticks after the one before, then a note-off.
Bytes seventeenLongPauses() {
  Bytes events;
  for (int i = 0; i < 16; ++i)
    events = cat({events, {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00}});
  // The sixteen texts add up to 0xFFFFFFF0 ticks, which 32 bits still hold. The note's own
  // 0x0FFFFFFF takes the sum beyond them, so its record must stop at 0xFFFFFFFF instead of
  // wrapping round. The note-off's delta 81 00 is 1 * 128 + 0 = 0x80 and must arrive unchanged:
  // the excess is not carried into the next record.
  return cat({events, {0xFF, 0xFF, 0xFF, 0x7F, 0x90, 1, 2, 0x81, 0x00, 0x80, 1, 0}});
}

class SmfReadRecords : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SmfReadRecords, TrackReadsAsTheseRecords) {
  TempDir dir;
  const ReadCase& c = GetParam();
  std::string path = smfFile(dir, "t.mid", cat({header(0, 1, 96), track(c.events)}));
  // Records must not depend on how many are asked for at a time. Batches of one and three end in
  // the middle of a system-exclusive message, so the reader has to keep its place in the message
  // and the running status from call to call; 512 takes in any of these tracks at once.
  for (int batch : {1, 3, 512}) {
    int32_t format = -1, tracks = -1;
    SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readTrack(h, 0, batch), c.expected) << "batches of " << batch;
    CloseSMF(h);
  }
}

// A skipped event's delta goes to the next record: 0x0A before the text and 0x14 after it make
// 0x1E. A tempo has status 0 and its three bytes as data, 07 A1 20 for 500000. System-exclusive
// records all have status 0xF0 and carry their byte in data1, the opening 0xF0 included; only the
// first record of a packet has a delta, as the 0x30 of the second packet shows. An unfinished
// message gives no 0xF7 record.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmfReadRecords,
    ::testing::Values(
        ReadCase{"RunningStatusCompletesTheSecondNote",
                 {0x00, 0x91, 60, 100, 0x10, 62, 90},
                 {E{0, 0x91, 60, 100, 0}, E{0x10, 0x91, 62, 90, 0}}},
        ReadCase{
            "OneDataByteUnderRunningStatus",
            {0x00, 0xC2, 5, 0x05, 7, 0x00, 0xD2, 33, 0x01, 34},
            {E{0, 0xC2, 5, 0, 0}, E{5, 0xC2, 7, 0, 0}, E{0, 0xD2, 33, 0, 0}, E{1, 0xD2, 34, 0, 0}}},
        ReadCase{"TextBetweenNotesAddsItsDeltaToTheNext",
                 {0x00, 0x90, 60, 100, 0x0A, 0xFF, 0x01, 3, 'a', 'b', 'c', 0x14, 0x80, 60, 0},
                 {E{0, 0x90, 60, 100, 0}, E{0x1E, 0x80, 60, 0, 0}}},
        ReadCase{"RunningStatusSurvivesAMetaEvent",
                 {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x03, 1, 'x', 0x05, 62, 100},
                 {E{0, 0x90, 60, 100, 0}, E{5, 0x90, 62, 100, 0}}},
        ReadCase{"TempoOf500000",
                 {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20},
                 {E{0, 0, 0x07, 0xA1, 0x20}}},
        ReadCase{"LongerTempoEventSkipsItsExtraBytes",
                 {0x00, 0xFF, 0x51, 0x05, 0x07, 0xA1, 0x20, 0x55, 0x55, 0x00, 0x90, 1, 2},
                 {E{0, 0, 0x07, 0xA1, 0x20}, E{0, 0x90, 1, 2, 0}}},
        ReadCase{"ShortTempoEventCarriesNoTempo",
                 {0x00, 0xFF, 0x51, 0x01, 0x07, 0x08, 0x90, 1, 2},
                 {E{8, 0x90, 1, 2, 0}}},
        ReadCase{"SystemExclusiveOneRecordPerByte",
                 {0x04, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0x90, 1, 2},
                 {E{4, 0xF0, 0xF0, 0, 0}, E{0, 0xF0, 0x7E, 0, 0}, E{0, 0xF0, 0x7F, 0, 0},
                  E{0, 0xF0, 0x09, 0, 0}, E{0, 0xF0, 0x01, 0, 0}, E{0, 0xF0, 0xF7, 0, 0},
                  E{0, 0x90, 1, 2, 0}}},
        ReadCase{"SystemExclusiveInTwoPackets",
                 {0x00, 0xF0, 0x02, 0x43, 0x12, 0x30, 0xF7, 0x02, 0x00, 0xF7, 0x00, 0x90, 1, 2},
                 {E{0, 0xF0, 0xF0, 0, 0}, E{0, 0xF0, 0x43, 0, 0}, E{0, 0xF0, 0x12, 0, 0},
                  E{0x30, 0xF0, 0x00, 0, 0}, E{0, 0xF0, 0xF7, 0, 0}, E{0, 0x90, 1, 2, 0}}},
        ReadCase{"UnfinishedSystemExclusiveGivesWayToTheNextMessage",
                 {0x00, 0xF0, 0x01, 0x43, 0x00, 0x90, 1, 2, 0x00, 3, 4},
                 {E{0, 0xF0, 0xF0, 0, 0}, E{0, 0xF0, 0x43, 0, 0}, E{0, 0x90, 1, 2, 0},
                  E{0, 0x90, 3, 4, 0}}},
        ReadCase{"EmptyEscapePacketIsSkipped",
                 {0x03, 0xF7, 0x00, 0x04, 0x90, 1, 2},
                 {E{7, 0x90, 1, 2, 0}}},
        ReadCase{"SystemMessagesTakeTheirDataBytes",
                 {0x00, 0xF2, 0x10, 0x20, 0x00, 0xF3, 0x05, 0x00, 0xF8},
                 {E{0, 0xF2, 0x10, 0x20, 0}, E{0, 0xF3, 0x05, 0, 0}, E{0, 0xF8, 0, 0, 0}}},
        ReadCase{"RealTimeMessageLeavesTheRunningStatus",
                 {0x00, 0x90, 1, 2, 0x00, 0xF8, 0x03, 3, 4},
                 {E{0, 0x90, 1, 2, 0}, E{0, 0xF8, 0, 0, 0}, E{3, 0x90, 3, 4, 0}}},
        ReadCase{"DataByteBeforeAnyStatusIsDropped",
                 {0x00, 0x40, 0x02, 0x90, 1, 2},
                 {E{2, 0x90, 1, 2, 0}}},
        ReadCase{"LongestDeltaAndSkippedMetaDeltasSaturate",
                 seventeenLongPauses(),
                 {E{0xFFFFFFFF, 0x90, 1, 2, 0}, E{0x80, 0x80, 1, 0, 0}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(SmfRead, HeaderFieldsAndFormatTwoAsOne) {
  TempDir dir;
  struct {
    uint16_t format, tracks, division;
    int32_t reportedFormat;
    // The division comes back as a signed 16-bit number: 0xE728 is 59176, and less 65536 that is
    // -6360. So a division in frames is below zero, while 0x7FFF stays 32767.
    int32_t reportedDivision;
  } cases[] = {{0, 1, 96, 0, 96},
               {1, 2, 480, 1, 480},
               {2, 2, 384, 1, 384},
               {1, 1, 0xE728, 1, -6360},  // 25 frames, 40 ticks per frame
               {0, 1, 0x7FFF, 0, 32767}};
  for (const auto& c : cases) {
    Bytes file = header(c.format, c.tracks, c.division);
    for (int t = 0; t < c.tracks; ++t)
      file = cat({file, track({0x00, 0x90, 1, 2})});
    std::string path = smfFile(dir, "h.mid", file);
    int32_t format = -1, tracks = -1;
    SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(format, c.reportedFormat);
    EXPECT_EQ(tracks, c.tracks);
    EXPECT_EQ(GetSMFResolution(h), c.reportedDivision);
    EXPECT_EQ(SetSMFResolution(h, 100), 0) << "read mode stores no division";
    // Asked again because the 0 returned above would not show by itself that the 100 was left
    // unstored.
    EXPECT_EQ(GetSMFResolution(h), c.reportedDivision);
    SmfEvent e;
    EXPECT_EQ(WriteSMF(h, 0, &e, 1), 0);
    EXPECT_EQ(WriteMetaEvent(h, 0, 1, "x", 0), 0);
    CloseSMF(h);
  }
}

TEST(SmfRead, OpenRefusesWhatIsNoMidiFile) {
  TempDir dir;
  // The declared header length is tested against the rules and the file: 5 is refused although six
  // header bytes follow, and 100 because only six do. The riff case has well-formed fields behind
  // the wrong identifier, so the identifier alone decides it.
  struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"riff", cat({{'R', 'I', 'F', 'F'}, be32(6), be16(0), be16(1), be16(96)})},
      {"short header length", cat({{'M', 'T', 'h', 'd'}, be32(5), be16(0), be16(1), be16(96)})},
      {"header cut off", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0}},
      {"header longer than the file",
       cat({{'M', 'T', 'h', 'd'}, be32(100), be16(0), be16(1), be16(96)})},
  };
  for (const auto& c : cases) {
    std::string path = smfFile(dir, "bad.mid", c.bytes);
    int32_t format = 0, tracks = 0;
    EXPECT_EQ(OpenSMF(path.c_str(), &format, 'r', &tracks), nullptr) << c.name;
  }
  // A valid file, so that the mode alone can be the reason when opening it fails.
  std::string good = smfFile(dir, "good.mid", cat({header(0, 1, 96), track({})}));
  int32_t format = 0, tracks = 0;
  EXPECT_EQ(OpenSMF(dir.file("missing.mid").c_str(), &format, 'r', &tracks), nullptr);
  EXPECT_EQ(OpenSMF(dir.file("").c_str(), &format, 'r', &tracks), nullptr) << "a folder";
  EXPECT_EQ(OpenSMF(good.c_str(), &format, 'a', &tracks), nullptr) << "unknown mode";
  SmfHandle* h = OpenSMF(good.c_str(), &format, 0x100 | 'r', &tracks);
  EXPECT_NE(h, nullptr) << "only the mode's low byte counts";
  CloseSMF(h);
  CloseSMF(nullptr);
}

TEST(SmfRead, EndOfTrackHoldsUntilRewind) {
  TempDir dir;
  std::string path = smfFile(dir, "t.mid", cat({header(0, 1, 96), track({0x00, 0x90, 1, 2})}));
  int32_t format, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  SmfEvent events[4];
  // Four records are asked for and one is there, so a short count is no error. After it each
  // further call gives 0: the end is remembered until the rewind.
  EXPECT_EQ(ReadSMF(h, 0, events, 4), 1);
  EXPECT_EQ(ReadSMF(h, 0, events, 4), 0);
  EXPECT_EQ(ReadSMF(h, 0, events, 4), 0);
  EXPECT_EQ(ReadSMF(h, 1, events, 4), 0) << "no such track";
  EXPECT_EQ(ReadSMF(h, -1, events, 4), 0);
  EXPECT_EQ(RewindSMF(h), 1);
  EXPECT_EQ(ReadSMF(h, 0, events, 4), 1);
  EXPECT_EQ(events[0], (E{0, 0x90, 1, 2, 0}));
  CloseSMF(h);
  // A null handle gives 0 from both calls: from RewindSMF that stands against the 1 of a rewind
  // that worked, from ReadSMF it means no records.
  EXPECT_EQ(RewindSMF(nullptr), 0);
  EXPECT_EQ(ReadSMF(nullptr, 0, events, 4), 0);
}

TEST(SmfRead, TracksReadAlternatelyKeepTheirOwnPlaces) {
  TempDir dir;
  // Track 0 is longer than one read buffer, so reading track 1 in between refills it.
  Bytes long0;
  // Each event is four bytes, 20000 in all. The note number runs through 0 to 127 with the index,
  // so a record read from the wrong place shows as a wrong number.
  for (int i = 0; i < 5000; ++i)
    long0 = cat({long0, {0x01, 0x90, uint8_t(i % 128), 64}});
  Bytes t1 = {0x00, 0xC0, 1, 0x00, 0xC0, 2, 0x00, 0xC0, 3};
  std::string path = smfFile(dir, "t.mid", cat({header(1, 2, 96), track(long0), track(t1)}));
  int32_t format, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  std::vector<SmfEvent> zero, one;
  SmfEvent e;
  // A thousand rounds more than the longer track has records: a track that has ended gives 0 and
  // adds nothing, so the sizes also show that no record comes twice.
  for (int n = 0; n < 6000; ++n) {
    if (ReadSMF(h, 0, &e, 1) == 1) zero.push_back(e);
    if (ReadSMF(h, 1, &e, 1) == 1) one.push_back(e);
  }
  ASSERT_EQ(zero.size(), 5000u);
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(zero[i], (E{1, 0x90, uint8_t(i % 128), 64, 0}));
  EXPECT_EQ(one,
            (std::vector<SmfEvent>{E{0, 0xC0, 1, 0, 0}, E{0, 0xC0, 2, 0, 0}, E{0, 0xC0, 3, 0, 0}}));
  CloseSMF(h);
}

TEST(SmfRead, MetaSearchesEachTypeOnItsOwnAndLeavesReadingAlone) {
  TempDir dir;
  // The ticks, summed from the deltas: lead at 0, a note at 0x10, hi at 0x30, a note at 0x35, the
  // empty type 6 at 0x65, system exclusive at 0x6C, you at 0x74 with a note on the same tick, and
  // type 0x7F at 0xB4.
  Bytes events = {0x00, 0xFF, 0x03, 4,    'l',  'e',  'a',  'd',  0x10, 0x90, 60,   100,
                  0x20, 0xFF, 0x01, 2,    'h',  'i',  0x05, 62,   100,  0x30, 0xFF, 0x06,
                  0,    0x07, 0xF0, 0x02, 0x01, 0xF7, 0x08, 0xFF, 0x01, 3,    'y',  'o',
                  'u',  0x00, 64,   100,  0x40, 0xFF, 0x7F, 1,    0x2A};
  std::string path = smfFile(dir, "m.mid", cat({header(0, 1, 96), track(events)}));
  int32_t format, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  SmfEvent first;
  // One record is taken before any search, so that the reading place is in mid-track and the
  // records read at the end show whether the searches moved it.
  ASSERT_EQ(ReadSMF(h, 0, &first, 1), 1);

  uint8_t* data = nullptr;
  uint32_t length = 0;
  // Texts at 0x30 and, past running-status notes and a system-exclusive message, at 0x74.
  EXPECT_EQ(ReadMetaEvent(h, 0, 1, &data, &length), 0x30);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "hi");
  // This event lies before the text already found: each type searches from its own place, so a
  // search for one type does not use up events of another.
  EXPECT_EQ(ReadMetaEvent(h, 0, 3, &data, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "lead");
  EXPECT_EQ(ReadMetaEvent(h, 0, 1, &data, &length), 0x74);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "you");
  EXPECT_EQ(ReadMetaEvent(h, 0, 1, &data, &length), -1);
  EXPECT_EQ(ReadMetaEvent(h, 0, 1, &data, &length), -1);
  // Any non-null pointer will do here: the call has to overwrite it for the null check below to
  // pass.
  data = reinterpret_cast<uint8_t*>(&first);
  EXPECT_EQ(ReadMetaEvent(h, 0, 6, &data, &length), 0x65);
  EXPECT_EQ(data, nullptr) << "length 0 gives no data";
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ReadMetaEvent(h, 0, 0x7F, &data, &length), 0xB4);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(data[0], 0x2A);
  EXPECT_EQ(ReadMetaEvent(h, 0, 0x2F, &data, &length), -1) << "the search ends at end of track";
  // Types are 0 to 127, so 128 and -1 are the nearest values outside. They find nothing, like
  // track index 1 in a file of one track.
  EXPECT_EQ(ReadMetaEvent(h, 0, 128, &data, &length), -1);
  EXPECT_EQ(ReadMetaEvent(h, 0, -1, &data, &length), -1);
  EXPECT_EQ(ReadMetaEvent(h, 1, 1, &data, &length), -1);

  // Reading goes on where it was.
  std::vector<SmfEvent> rest = readTrack(h, 0);
  // Deltas take in the meta events passed over: 0x20 + 0x05 = 0x25 across hi, 0x30 + 0x07 = 0x37
  // across type 6, and 0x08 + 0x00 across you. The last meta event has no record after it, so its
  // 0x40 appears nowhere.
  EXPECT_EQ(rest, (std::vector<SmfEvent>{E{0x25, 0x90, 62, 100, 0}, E{0x37, 0xF0, 0xF0, 0, 0},
                                         E{0, 0xF0, 0x01, 0, 0}, E{0, 0xF0, 0xF7, 0, 0},
                                         E{0x08, 0x90, 64, 100, 0}}));
  // Rewinding starts every search anew.
  RewindSMF(h);
  EXPECT_EQ(ReadMetaEvent(h, 0, 1, &data, &length), 0x30);
  CloseSMF(h);
}

// Tracks that stop before their end-of-track event, or whose chunk says they are shorter than
// the bytes that follow, end where the file or the chunk ends. An event cut off there is not
// returned: the zeros a reader would see past the end make no tempo record of 0 and no events.
TEST(SmfRead, TracksEndAtTheEndOfTheFileOrOfTheirChunk) {
  TempDir dir;
  // Eight bytes, two whole events. The chunk lengths below are counted from this: 8 ends right
  // after the notes, 9 takes in the first byte of a delta, 12 four bytes of the next event.
  Bytes notes = {0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0};
  struct {
    const char* name;
    Bytes file;
    // Whole events before the cut must still arrive. System exclusive differs in that its bytes
    // are records of their own: 0x40 bytes are announced and two are there, so the start and two
    // data records come, without an 0xF7 record. Zeros behind the chunk would read as delta 0 and
    // data bytes under running status 0x80 if the reader went on past the chunk's end.
    std::vector<SmfEvent> expected;
  } cases[] = {
      {"no end-of-track, file ends",
       cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(8), notes}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"chunk length beyond the file",
       cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(100000), notes}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"zeros after the chunk",
       cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(8), notes, Bytes(4000, 0)}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"file ends inside a note",
       cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(8), {0x00, 0x90, 60, 100, 0x10, 0x80}}),
       {E{0, 0x90, 60, 100, 0}}},
      {"file ends inside a tempo event",
       cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(11), notes, {0x00, 0xFF, 0x51, 0x03}}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"chunk ends inside a tempo event, zeros follow",
       cat({header(0, 1, 96),
            {'M', 'T', 'r', 'k'},
            be32(12),
            notes,
            {0x00, 0xFF, 0x51, 0x03},
            Bytes(64, 0)}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"file ends inside a delta",
       cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(9), notes, {0x81}}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"meta length beyond the chunk",
       cat({header(0, 1, 96),
            {'M', 'T', 'r', 'k'},
            be32(12),
            notes,
            {0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0x7F}}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"sysex longer than the file",
       cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(100), {0x00, 0xF0, 0x40, 0x01, 0x02}}),
       {E{0, 0xF0, 0xF0, 0, 0}, E{0, 0xF0, 0x01, 0, 0}, E{0, 0xF0, 0x02, 0, 0}}},
      {"header counts more tracks than there are",
       cat({header(1, 3, 96), track(notes)}),
       {E{0, 0x90, 60, 100, 0}, E{0x10, 0x80, 60, 0, 0}}},
      {"no track chunk at all", header(1, 2, 96), {}},
  };
  for (const auto& c : cases) {
    std::string path = smfFile(dir, "cut.mid", c.file);
    int32_t format, tracks;
    SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(readTrack(h, 0), c.expected) << c.name;
    // Tracks that the header counts but the file lacks do not make opening fail; they read as
    // empty.
    for (int t = 1; t < tracks; ++t)
      EXPECT_TRUE(readTrack(h, t).empty()) << c.name << " track " << t;
    uint8_t* data;
    uint32_t length;
    // Events of types 0x51 and 0x01 begin in some of these files, but one without its whole data
    // is not found.
    for (int type = 0; type < 128; ++type)
      EXPECT_EQ(ReadMetaEvent(h, 0, type, &data, &length), -1) << c.name << " type " << type;
    CloseSMF(h);
  }
}

TEST(SmfRead, TrackChunksAreFoundByTheirIdentifier) {
  TempDir dir;
  // An unknown chunk between the tracks is passed over by the search for "MTrk".
  Bytes file = cat({header(1, 2, 96),
                    track({0x00, 0x90, 1, 2}),
                    {'X', 'f', 'o', 'o', 0, 0, 0, 3, 'a', 'b', 'c'},
                    track({0x00, 0x90, 3, 4})});
  std::string path = smfFile(dir, "c.mid", file);
  int32_t format, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  // Track 1 is read before track 0: finding a track must not depend on the ones before it having
  // been read.
  EXPECT_EQ(readTrack(h, 1), (std::vector<SmfEvent>{E{0, 0x90, 3, 4, 0}}));
  EXPECT_EQ(readTrack(h, 0), (std::vector<SmfEvent>{E{0, 0x90, 1, 2, 0}}));
  CloseSMF(h);
}

}  // namespace
}  // namespace vek::test
