// Files that are no valid MIDI files, generated: random bytes behind a header, and random
// mutations of valid files. Whatever they hold, reading ends: every record and every meta
// event found takes at least one byte of the file, so no track gives more of them than the
// file has bytes. Out-of-bounds reads show in the sanitizer build.
#include <gtest/gtest.h>

#include <random>

#include "tests/midi/smf_test_support.h"

namespace vek::test {
namespace {

volatile unsigned touched = 0;

// Reads every track to its end, with meta searches of every type in between; false when a
// track or a search gave more than the file's size.
bool readsToTheEnd(const std::string& path, std::size_t fileSize) {
  int32_t format, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  if (h == nullptr) return true;
  bool bounded = true;
  for (int pass = 0; pass < 2 && bounded; ++pass) {
    for (int t = 0; t < tracks && t < 64 && bounded; ++t) {
      std::size_t records = 0, metas = 0;
      SmfEvent events[7];
      for (int n; bounded && (n = ReadSMF(h, t, events, 7)) > 0;) {
        records += std::size_t(n);
        bounded = records <= fileSize;
        uint8_t* data;
        uint32_t length;
        int type = int(records % 128);
        if (ReadMetaEvent(h, t, type, &data, &length) >= 0) {
          bounded = bounded && ++metas <= fileSize && length <= fileSize;
          // The whole event's data is there to touch (the sanitizer build checks the reads).
          if (length > 0) touched = touched + data[0] + data[length - 1];
        }
      }
    }
    RewindSMF(h);
  }
  CloseSMF(h);
  return bounded;
}

// A valid file of the library's own with every kind of record and some meta events.
Bytes validFile(const TempDir& dir, std::mt19937& random) {
  std::string path = dir.file("valid.mid");
  int32_t format = 1, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'w', &tracks);
  for (int t = 0; t < 3; ++t) {
    WriteMetaEvent(h, t, 3, "name", 0);
    for (int i = 0; i < 40; ++i) {
      uint8_t statuses[] = {0x90, 0x80, 0xB0, 0xC0, 0xD0, 0xE0, 0xA0, 0xF2, 0xF3, 0xF8};
      SmfEvent e{uint32_t(random() % 300), statuses[random() % 10], uint8_t(random() % 128),
                 uint8_t(random() % 128), 0};
      WriteSMF(h, t, &e, 1);
      if (i % 9 == 0) {
        SmfEvent sysex[] = {{1, 0xF0, 0xF0, 0, 0}, {0, 0xF0, 0x7E, 0, 0}, {0, 0xF0, 0xF7, 0, 0}};
        WriteSMF(h, t, sysex, 3);
        SmfEvent tempo{0, 0, 0x07, 0xA1, 0x20};
        WriteSMF(h, t, &tempo, 1);
        WriteMetaEvent(h, t, 1, "text", 3);
      }
    }
  }
  CloseSMF(h);
  return readBytes(path);
}

TEST(SmfHostile, RandomBytesBehindAHeader) {
  TempDir dir;
  std::mt19937 random(1234);
  for (int i = 0; i < 1500; ++i) {
    Bytes file = header(uint16_t(random() % 3),
                        uint16_t(random() % 5 == 0 ? random() : random() % 4), uint16_t(random()));
    std::size_t size = random() % 400;
    for (std::size_t b = 0; b < size; ++b) {
      // Mostly bytes that mean something in a track, so that the reader goes deep.
      uint8_t pick[] = {0x00, 0xFF, 0xF0, 0xF7, 0x2F, 0x51, 0x90, 0x81, 'M', 'T', 'r', 'k'};
      file.push_back(random() % 3 == 0 ? uint8_t(random()) : pick[random() % sizeof pick]);
    }
    if (i % 2 == 0) file.insert(file.begin() + 14, {'M', 'T', 'r', 'k', 0, 0, 1, 0});
    std::string path = smfFile(dir, "random.mid", file);
    ASSERT_TRUE(readsToTheEnd(path, file.size())) << "case " << i;
  }
}

TEST(SmfHostile, MutationsOfValidFiles) {
  TempDir dir;
  std::mt19937 random(99);
  for (int i = 0; i < 400; ++i) {
    Bytes file = validFile(dir, random);
    int mutations = 1 + int(random() % 8);
    for (int m = 0; m < mutations && !file.empty(); ++m) {
      std::size_t at = random() % file.size();
      switch (random() % 5) {
        case 0:
          file[at] = uint8_t(random());
          break;
        case 1:
          file[at] ^= uint8_t(1u << (random() % 8));
          break;
        case 2:
          file.insert(file.begin() + long(at), uint8_t(random()));
          break;
        case 3:
          file.erase(file.begin() + long(at));
          break;
        case 4:
          file.resize(std::max<std::size_t>(at, 14));
          break;  // truncated
      }
    }
    std::string path = smfFile(dir, "mutated.mid", file);
    ASSERT_TRUE(readsToTheEnd(path, file.size())) << "case " << i;
  }
}

TEST(SmfHostile, HeaderOfTheMostTracksOpensWithoutTheirBuffers) {
  TempDir dir;
  std::string path =
      smfFile(dir, "many.mid", cat({header(1, 0xFFFF, 96), track({0x00, 0x90, 1, 2})}));
  int32_t format, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tracks, 65535);
  EXPECT_EQ(readTrack(h, 0).size(), 1u);
  EXPECT_TRUE(readTrack(h, 65534).empty());
  CloseSMF(h);
}

}  // namespace
}  // namespace vek::test
