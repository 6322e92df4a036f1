// The library against other programs' files: CSV texts made into files by csvmidi, read and
// written again by the library and turned back into CSV by midicsv must say the same; files
// written by python's mido read as mido reads them, and mido reads what the library writes.
// A track's end-of-track event comes at its last event: records do not carry its delta.
#include <gtest/gtest.h>

#include <map>

#include "midi/smf_encoding.h"
#include "tests/midi/smf_test_support.h"

namespace vek::test {
namespace {

// Meta types that a copy carries over through ReadMetaEvent and WriteMetaEvent (tempo comes
// as records, end of track is the library's own).
constexpr int kCopiedMetaTypes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                    0x07, 0x20, 0x54, 0x58, 0x59, 0x7F};

// Copies a file as a program using the library would: every track's records and meta events,
// merged by their time, meta events first among those of one tick.
bool copyWithLibrary(const std::string& from, const std::string& to) {
  int32_t format = 0, tracks = 0;
  SmfHandle* in = OpenSMF(from.c_str(), &format, 'r', &tracks);
  if (in == nullptr) return false;
  int32_t outFormat = format, ignored;
  SmfHandle* out = OpenSMF(to.c_str(), &outFormat, 'w', &ignored);
  SetSMFResolution(out, GetSMFResolution(in));
  for (int t = 0; t < tracks; ++t) {
    std::multimap<uint64_t, std::pair<int, std::string>> metas;
    for (int type : kCopiedMetaTypes)
      for (auto& [time, data] : metaEvents(in, t, type))
        metas.emplace(time, std::pair(type, data));
    uint64_t now = 0, written = 0;
    auto flushMetasUpTo = [&](uint64_t time) {
      while (!metas.empty() && metas.begin()->first <= time) {
        auto& [at, meta] = *metas.begin();
        WriteMetaEvent(out, t, meta.first, meta.second.c_str(), uint32_t(at - written));
        written = at;
        metas.erase(metas.begin());
      }
    };
    for (SmfEvent e : readTrack(in, t)) {
      now += e.delta;
      flushMetasUpTo(now);
      e.delta = uint32_t(now - written);
      WriteSMF(out, t, &e, 1);
      if (e.status != 0xF0 || e.data1 == 0xF0) written = now;
    }
    flushMetasUpTo(UINT64_MAX);
  }
  CloseSMF(in);
  CloseSMF(out);
  return true;
}

// midicsv's lines with those of one track and tick in a fixed order: a copy may order the
// events of one tick differently.
std::vector<std::string> normalised(const std::string& csv) {
  std::vector<std::string> lines;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  auto key = [](const std::string& line) {
    std::istringstream fields(line);
    long track = 0, tick = 0;
    char comma;
    fields >> track >> comma >> tick;
    return std::pair(track, tick);
  };
  std::stable_sort(lines.begin(), lines.end(), [&](const std::string& a, const std::string& b) {
    return key(a) != key(b) ? key(a) < key(b) : a < b;
  });
  return lines;
}

struct CsvCase {
  const char* name;
  const char* csv;
};

class SmfCsvRoundTrip : public ::testing::TestWithParam<CsvCase> {};

TEST_P(SmfCsvRoundTrip, CopyThroughTheLibrarySaysTheSame) {
  TempDir dir;
  std::string original = csvToMidi(dir, "original", GetParam().csv);
  ASSERT_FALSE(original.empty()) << "csvmidi refused the case";
  std::string copy = dir.file("copy.mid");
  ASSERT_TRUE(copyWithLibrary(original, copy));
  std::string before = midiToCsv(dir, original), after = midiToCsv(dir, copy);
  ASSERT_FALSE(after.empty()) << "midicsv refused the copy";
  EXPECT_EQ(normalised(after), normalised(before)) << after;
  // Both writers use running status; ours keeps it across meta and system-exclusive events too.
  EXPECT_LE(readBytes(copy).size(), readBytes(original).size());
}

INSTANTIATE_TEST_SUITE_P(
    Files, SmfCsvRoundTrip,
    ::testing::Values(CsvCase{"FormatZeroWithEverything", R"(0, 0, Header, 0, 1, 96
1, 0, Start_track
1, 0, Title_t, "Etude, in C"
1, 0, Copyright_t, "nobody"
1, 0, Tempo, 500000
1, 0, Time_signature, 4, 2, 24, 8
1, 0, Key_signature, -2, "minor"
1, 0, SMPTE_offset, 1, 2, 3, 4, 5
1, 0, Program_c, 0, 5
1, 0, Note_on_c, 0, 60, 100
1, 0, Note_on_c, 0, 64, 100
1, 48, Note_on_c, 0, 60, 0
1, 48, Note_on_c, 0, 64, 0
1, 48, Lyric_t, "la"
1, 50, Control_c, 0, 7, 90
1, 50, Control_c, 0, 10, 20
1, 60, Pitch_bend_c, 0, 8192
1, 70, Channel_aftertouch_c, 0, 30
1, 71, Poly_aftertouch_c, 0, 60, 31
1, 80, System_exclusive, 5, 126, 127, 9, 1, 247
1, 80, Note_on_c, 0, 67, 80
1, 96, Marker_t, "end"
1, 100, Tempo, 750000
1, 2000000, Note_off_c, 0, 67, 64
1, 2000000, End_track
0, 0, End_of_file
)"},
                      CsvCase{"FormatOneThreeTracks", R"(0, 0, Header, 1, 3, 480
1, 0, Start_track
1, 0, Title_t, "conductor"
1, 0, Tempo, 600000
1, 1920, Tempo, 400000
1, 1920, Cue_point_t, "faster"
1, 1920, End_track
2, 0, Start_track
2, 0, Title_t, "lead"
2, 0, Instrument_name_t, "flute"
2, 0, Program_c, 1, 73
2, 0, Note_on_c, 1, 72, 90
2, 480, Note_off_c, 1, 72, 0
2, 480, Note_on_c, 1, 74, 90
2, 960, Note_off_c, 1, 74, 0
2, 960, Text_t, "breath"
2, 960, System_exclusive, 3, 67, 16, 247
2, 970, Note_on_c, 1, 76, 90
2, 970, Note_on_c, 1, 79, 90
2, 3840, Note_off_c, 1, 76, 0
2, 3840, End_track
3, 0, Start_track
3, 0, Channel_prefix, 9
3, 0, Note_on_c, 9, 36, 120
3, 1, Note_on_c, 9, 36, 0
3, 2, Sequencer_specific, 3, 1, 2, 65
3, 3, Note_on_c, 9, 38, 100
3, 3, End_track
0, 0, End_of_file
)"},
                      CsvCase{"SmpteDivision", R"(0, 0, Header, 0, 1, 59176
1, 0, Start_track
1, 0, Note_on_c, 0, 60, 100
1, 40, Note_on_c, 0, 60, 0
1, 1000, Note_on_c, 3, 61, 1
1, 1000, End_track
0, 0, End_of_file
)"}),
    [](const ::testing::TestParamInfo<CsvCase>& info) { return std::string(info.param.name); });

// The lines mido_peer.py prints for a file, from the library's records.
std::string describe(const std::string& path) {
  int32_t format, tracks;
  SmfHandle* h = OpenSMF(path.c_str(), &format, 'r', &tracks);
  if (h == nullptr) return "not opened";
  std::ostringstream out;
  char hex[4];
  for (int t = 0; t < tracks; ++t) {
    uint64_t tick = 0, sysexTick = 0;
    std::string sysex;
    for (const SmfEvent& e : readTrack(h, t)) {
      tick += e.delta;
      if (e.status == 0xF0) {
        if (e.data1 == 0xF0) {
          sysexTick = tick;
          sysex.clear();
        } else if (e.data1 == 0xF7) {
          out << t << ' ' << sysexTick << " sysex" << sysex << '\n';
        } else {
          std::snprintf(hex, sizeof hex, " %02x", e.data1);
          sysex += hex;
        }
      } else if (e.status == 0) {
        out << t << ' ' << tick << " tempo " << (e.data1 << 16 | e.data2 << 8 | e.data3) << '\n';
      } else {
        out << t << ' ' << tick << " message";
        uint8_t bytes[] = {e.status, e.data1, e.data2};
        for (int i = 0; i <= smf::dataByteCount(e.status); ++i) {
          std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
          out << hex;
        }
        out << '\n';
      }
    }
  }
  CloseSMF(h);
  return out.str();
}

std::string mido(const TempDir& dir, const char* what, const std::string& path) {
  std::string script = std::string(VEK_SOURCE_DIR) + "/tests/midi/mido_peer.py";
  std::string out = dir.file("mido.txt");
  if (runTool({"/usr/bin/python3", script, what, path}, "", out) != 0) return "mido failed";
  return readText(out);
}

TEST(SmfMido, FilesOfMidoReadAsMidoReadsThem) {
  TempDir dir;
  std::string path = dir.file("mido.mid");
  ASSERT_EQ(mido(dir, "make", path), "");
  std::string expected = mido(dir, "dump", path);
  ASSERT_NE(expected.find("sysex 7e 7f 09 01"), std::string::npos) << expected;
  EXPECT_EQ(describe(path), expected);
  // And what the library writes of them, mido reads the same.
  std::string copy = dir.file("copy.mid");
  ASSERT_TRUE(copyWithLibrary(path, copy));
  EXPECT_EQ(mido(dir, "dump", copy), expected);
}

}  // namespace
}  // namespace vek::test
