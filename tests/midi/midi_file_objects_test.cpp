// midiFromDisk and midiToDisk with real files: made by csvmidi, read back by midicsv.
#include "midi/midi_file_objects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/numeric.h"
#include "midi/midi_ports.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/failure_text.h"

namespace vek::test {
namespace {

// Objects get their text in a writable buffer of the full capacity because conversate may put its
// answer into the same place. The text and its NUL must fit into that capacity. The answer is
// dropped here, while a failure thrown by the object passes on to the caller.
void tellFileObject(PatchObject& object, const std::string& text) {
  std::vector<char> buffer(kObjectTextCapacity);
  std::strcpy(buffer.data(), text.c_str());
  object.conversate(buffer.data());
}

// MIDI messages travel through control wires as the bits of a float, with the status in the lowest
// byte: 0x90, 60, 100 becomes 0x643C90. The float's numeric value means nothing, so messages are
// compared by their bits.
float packed(uint8_t s, uint8_t d1, uint8_t d2) {
  return bitsToFloat(packMidi(s, d1, d2));
}

// A MIDI file made by csvmidi from the lines of its track 1 (header and track frame added).
std::string midiFileOf(const TempDir& dir, const std::string& name, const std::string& track,
                       int division = 480) {
  // The header announces format 1 with one track. The caller's lines must bring their own
  // End_track, as only Start_track and End_of_file are added around them.
  std::string csv = "0, 0, Header, 1, 1, " + std::to_string(division) + "\n1, 0, Start_track\n" +
                    track + "0, 0, End_of_file\n";
  writeFile(dir.file(name + ".csv"), csv);
  RunResult r = run({"csvmidi", dir.file(name + ".csv"), dir.file(name)}, {}, dir);
  EXPECT_EQ(r.code, 0) << r.err;
  return dir.file(name);
}

struct Played {
  // Status in the lowest byte, then the two data bytes, as packed() lays them out.
  uint32_t message;
  double ms;  // since the track was started
};

// Polls midiFromDisk like the control thread, every millisecond, for `ms`.
std::vector<Played> playFor(MidiFromDisk& player, int track, int ms) {
  std::vector<Played> played;
  auto start = std::chrono::steady_clock::now();
  // The second input starts a track, counted from 0. The clock was read just before, so the times
  // include the start itself.
  player.kin(float(track), 1);
  for (;;) {
    // Read once per round before the messages are fetched, so messages that come out together get
    // the same time.
    double now =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Time is the only way out of the loop. The player is not stopped here, and a track longer
    // than `ms` is still running when the function returns.
    if (now > ms) break;
    float v;
    // kout gives one message per call and false when none is due; the inner loop fetches those due
    // at the same moment without a sleep in between.
    while (player.kout(&v, 0))
      played.push_back({floatToBits(v), now});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return played;
}

TEST(MidiFromDisk, PlaysATrackAtItsTempoSkippingSystemExclusive) {
  TempDir dir;
  // 480 ticks at the default tempo (120 bpm): 499 ms; then 700000 us per quarter is 85 bpm:
  // 240 ticks last 60000 / (85 * 480) * 240 = 352 ms.
  std::string file = midiFileOf(dir, "a.mid",
                                "1, 0, Note_on_c, 0, 60, 100\n"
                                "1, 240, System_exclusive, 2, 1, 247\n"
                                "1, 480, Note_off_c, 0, 60, 0\n"
                                "1, 480, Tempo, 700000\n"
                                "1, 720, Control_c, 1, 7, 99\n"
                                "1, 720, End_track\n");
  MidiFromDisk player;
  // Input 0 opens a file by its number and input 1 starts a track. This checks the wrong order
  // first: a track before a file, then a file number before there are names.
  EXPECT_EQ(failureText([&] { player.kin(0, 1); }),
            "midiFromDisk:: sorry, you must first enter a midifile name (doubleclick on the "
            "object) and open the file (a number in the first input).");
  EXPECT_EQ(failureText([&] { player.kin(1, 0); }),
            "midiFromDisk: this filename number does not exist.");
  // Names are numbered from 1 in the order they are given, and giving one does not open it. The
  // missing file is therefore accepted here as number 1 and fails only when it is opened.
  tellFileObject(player, dir.file("missing.mid"));
  tellFileObject(player, file);
  EXPECT_EQ(failureText([&] { player.kin(1, 0); }), "midiFromDisk:: sorry, the file '" +
                                                        dir.file("missing.mid") +
                                                        "' does not exist or is not a MIDI file.");
  EXPECT_EQ(failureText([&] { player.kin(2, 0); }), "");
  // The file has a single track, number 0, so track 1 is already outside.
  EXPECT_EQ(failureText([&] { player.kin(1, 1); }),
            "midiFromDisk:: this tracknumber does not exist.");
  float v;
  EXPECT_FALSE(player.kout(&v, 0));  // opened, not started

  std::vector<Played> played = playFor(player, 0, 1000);
  // Six events are in the track, but the system exclusive, the tempo and the end of track give no
  // message.
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[0].message, 0x643C90u);
  EXPECT_EQ(played[1].message, 0x003C80u);
  // A control change on channel 1: status 0xB1, controller 7 and value 99, which is 0x63.
  EXPECT_EQ(played[2].message, 0x6307B1u);
  // The poll runs every millisecond; a loaded machine may oversleep: 15 ms late at most.
  EXPECT_NEAR(played[0].ms, 0, 15);
  EXPECT_NEAR(played[1].ms, 499, 15);
  EXPECT_NEAR(played[2].ms, 499 + 352, 15);

  // The same track again starts from its beginning.
  played = playFor(player, 0, 100);
  // The note off is due only after about 499 ms, so 100 ms of playing contain just the first note.
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].message, 0x643C90u);
  // Closing stops playback.
  player.kin(0, 0);
  EXPECT_FALSE(player.kout(&v, 0));
}

// Nothing in this track can be sent, so kout must run through to its end and return false instead
// of waiting for a message.
TEST(MidiFromDisk, ATrackOfMetaEventsFinishesSilently) {
  TempDir dir;
  std::string file = midiFileOf(dir, "meta.mid",
                                "1, 0, Title_t, \"nothing\"\n1, 0, Tempo, 400000\n"
                                "1, 10, End_track\n");
  MidiFromDisk player;
  tellFileObject(player, file);
  player.kin(1, 0);
  EXPECT_TRUE(playFor(player, 0, 50).empty());
  tellFileObject(player, "reset");
  // "reset" dropped the names, so number 1, which opened before, names no file any more.
  EXPECT_NE(failureText([&] { player.kin(1, 0); }), "");
}

// midicsv's reading of a file, one event a line.
std::string csvOf(const TempDir& dir, const std::string& file) {
  RunResult r = run({"midicsv", file}, {}, dir);
  // midicsv has to accept the file, so each use of this function also checks that the recorder
  // wrote a well-formed one.
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(MidiToDisk, AnEmptyRecordingIsAValidFileOf33Bytes) {
  TempDir dir;
  MidiToDisk recorder;
  tellFileObject(recorder, dir.file("empty.mid"));
  EXPECT_EQ(failureText([&] { recorder.kin(2, 0); }),
            "midiToDisk:: that file number does not have a name.");
  // A file number above 0 starts recording and 0 stops it. The file is read only after the stop,
  // which completes it.
  recorder.kin(1, 0);
  recorder.kin(0, 0);
  std::string bytes = readFile(dir.file("empty.mid"));
  // 14 bytes of header, 8 of track header and 11 of track data make 33. The division 0x01E0 is 480
  // ticks per quarter and the tempo 0x075300 is 480000 microseconds per quarter, so one tick lasts
  // exactly 1 ms. The track holds just the tempo and the end of track.
  const unsigned char want[] = {'M', 'T',  'h',  'd', 0,    0,    0,    6, 0,    0,    0,
                                1,   0x01, 0xE0, 'M', 'T',  'r',  'k',  0, 0,    0,    11,
                                0,   0xFF, 0x51, 3,   0x07, 0x53, 0x00, 0, 0xFF, 0x2F, 0};
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(want), sizeof want));
  EXPECT_NE(csvOf(dir, dir.file("empty.mid")).find("1, 0, Tempo, 480000"), std::string::npos);
}

TEST(MidiToDisk, RecordsWithRunningStatusForNotesOnlyAndMidicsvReadsIt) {
  TempDir dir;
  MidiToDisk recorder;
  // Before any start: nothing raised.
  EXPECT_EQ(failureText([&] { recorder.kin(packed(0x90, 1, 1), 1); }), "");
  tellFileObject(recorder, dir.file("rec.mid"));
  recorder.kin(1, 0);
  for (float m :
       {packed(0x90, 60, 100), packed(0x90, 64, 90), packed(0xB0, 7, 100), packed(0xB0, 10, 64)})
    recorder.kin(m, 1);
  EXPECT_EQ(failureText([&] { recorder.kin(packed(0xF0, 0, 0), 1); }),
            "Error: this isn't a valid midiMessage.");
  // At 1 ms per tick this pause has to show up as at least 120 ticks before the next message.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  recorder.kin(packed(0xC3, 5, 0), 1);
  recorder.kin(0, 0);
  std::string bytes = readFile(dir.file("rec.mid"));
  ASSERT_GE(bytes.size(), 29u + 14);
  // delta, status, data, data; delta, data, data; then control changes with their status.
  std::string body = bytes.substr(29, 14);
  // The second note leaves out its status 0x90, while the second control change repeats 0xB0. The
  // 14 bytes end before the last value, 64, which the midicsv text checks instead.
  const unsigned char want[] = {0, 0x90, 60, 100, 0, 64, 90, 0, 0xB0, 7, 100, 0, 0xB0, 10};
  EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(want), sizeof want));
  std::string csv = csvOf(dir, dir.file("rec.mid"));
  EXPECT_NE(csv.find("1, 0, Note_on_c, 0, 64, 90"), std::string::npos) << csv;
  EXPECT_NE(csv.find("1, 0, Control_c, 0, 10, 64"), std::string::npos) << csv;
  std::size_t program = csv.find("Program_c, 3, 5");
  ASSERT_NE(program, std::string::npos) << csv;
  // A line starts with the track and the time, as in "1, 123, Program_c". From the line feed
  // before it, four characters lead to the time, and stoi stops at the comma.
  int at = std::stoi(csv.substr(csv.rfind('\n', program) + 4));
  EXPECT_GE(at, 120);
  EXPECT_LT(at, 200);
  // After a stop the first message warns once.
  EXPECT_EQ(failureText([&] { recorder.kin(packed(0x90, 1, 1), 1); }),
            "midiMessage:: 1st input: one time warning: writing is not started (use the 1st "
            "input to do so).");
  EXPECT_EQ(failureText([&] { recorder.kin(packed(0x90, 1, 1), 1); }), "");
}

TEST(MidiToDisk, DeletingWhileRecordingCompletesTheFileAndNamesAreBounded) {
  TempDir dir;
  {
    // The recorder is destroyed at the closing brace without a stop, so its destructor has to
    // write the end of the track and finish the file.
    MidiToDisk recorder;
    tellFileObject(recorder, dir.file("cut.mid"));
    recorder.kin(1, 0);
    recorder.kin(packed(0x90, 60, 100), 1);
  }
  // The first name given replaced the default one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "../noname.mid"));
  EXPECT_NE(csvOf(dir, dir.file("cut.mid")).find("End_track"), std::string::npos);

  MidiToDisk recorder;
  // All 128 names fit because the default name gives up its place to the first one; the next name
  // is the first refused.
  for (int i = 0; i < 128; ++i)
    tellFileObject(recorder, "name" + std::to_string(i));
  EXPECT_EQ(failureText([&] { tellFileObject(recorder, "one more"); }),
            "midiToDisk: can't handle more than 128 files.");
  MidiToDisk unwritable;
  // A name is taken without a look at the folder. The failure comes when recording starts and the
  // file has to be created.
  tellFileObject(unwritable, dir.file("no/such/folder.mid"));
  EXPECT_EQ(failureText([&] { unwritable.kin(1, 0); }),
            "midiToDisk:: 1st input: error creating the midi file.");
}

}  // namespace
}  // namespace vek::test
