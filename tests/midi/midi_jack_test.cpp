// midiIn and midiOut on JACK MIDI against a dummy JACK server: jack_midiseq as a source,
// jack_midi_dump as a sink, and our own output port looped into our own input. The ALSA
// sequencer path runs where the machine has /dev/snd/seq.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "engine/numeric.h"
#include "midi/midi_objects.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/failure_text.h"

namespace vek::test {
namespace {

std::string askMidi(PatchObject& object, const std::string& text) {
  std::vector<char> buffer(kObjectTextCapacity);
  std::strcpy(buffer.data(), text.c_str());
  object.conversate(buffer.data());
  return buffer.data();
}

// The process's MIDI clients reach the test's server while this lives.
class JackMidiSetting {
 public:
  explicit JackMidiSetting(const JackServer& jack) {
    setenv("JACK_DEFAULT_SERVER", jack.name().c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("VEK_MIDI_API", "jack", 1);
  }
  ~JackMidiSetting() {
    unsetenv("JACK_DEFAULT_SERVER");
    unsetenv("VEK_MIDI_API");
  }
};

// The device number whose name contains `text`, or -1.
int deviceNamed(PatchObject& object, const std::string& text) {
  for (int n = 0; n < 64; ++n) {
    std::string name = askMidi(object, "getname " + std::to_string(n));
    if (name.empty()) return -1;
    if (name.find(text) != std::string::npos) return n;
  }
  return -1;
}

// Polls midiIn like the control thread until `count` messages came or 5 s passed.
std::vector<uint32_t> received(MidiIn& in, std::size_t count) {
  std::vector<uint32_t> got;
  eventually(
      [&] {
        float v;
        while (in.kout(&v, 0))
          got.push_back(floatToBits(v));
        return got.size() >= count;
      },
      5000);
  return got;
}

// Opens `in` on our own output port and waits until JACK shows it connected.
void listenToOurOutput(MidiIn& in, JackServer& jack, const TempDir& dir) {
  int n = deviceNamed(in, "midiOut");
  ASSERT_GE(n, 0);
  in.kin(float(n), 0);
  in.kin(1, 1);
  ASSERT_TRUE(eventually(
      [&] {
        return run({"jack_lsp", "-c"}, jack.env(), dir).out.find("midiIn") != std::string::npos;
      },
      10000));
}

// A registered table holding the bytes of a system exclusive message.
TableHandle sysexTable(const std::vector<float>& message) {
  auto table = std::make_shared<Table>();
  TableSamples bytes = allocateSamples(int64_t(message.size()));
  std::copy(message.begin(), message.end(), bytes.get());
  table->install({std::move(bytes), int32_t(message.size()), 0});
  return tableRegistry().add(table);
}

std::string portLine(const std::string& ports, const std::string& part) {
  std::istringstream lines(ports);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) return line;
  return {};
}

TEST(MidiJack, NotesFromJackMidiseqArriveAndDeviceNamesAreJackPorts) {
  TempDir dir;
  JackServer jack(dir);
  JackMidiSetting setting(jack);
  Child seq({"jack_midiseq", "seq", "4800", "0", "60", "2400"}, jack.env(), dir.file("seq.out"),
            dir.file("seq.err"));
  ASSERT_TRUE(eventually([&] { return jack.ports().find("seq:") != std::string::npos; }, 20000));
  MidiIn in;
  int n = deviceNamed(in, "seq:");
  ASSERT_GE(n, 0) << jack.ports();
  EXPECT_EQ(askMidi(in, "getname " + std::to_string(n)), portLine(jack.ports(), "seq:"));
  EXPECT_EQ(failureText([&] { in.kin(float(in.device().deviceCount()), 0); }),
            "midiIn: that devicenumber does not exist on this system.");
  in.kin(float(n), 0);
  EXPECT_EQ(askMidi(in, "getport"), std::to_string(n));
  in.kin(1, 1);
  std::vector<uint32_t> got = received(in, 4);
  in.kin(0, 1);
  ASSERT_GE(got.size(), 4u);
  int ons = 0, offs = 0;
  for (uint32_t m : got) {
    EXPECT_EQ(m >> 8 & 0xFF, 60u) << std::hex << m;
    ons += (m & 0xF0) == 0x90 && (m >> 16) > 0;
    offs += (m & 0xF0) == 0x80 || ((m & 0xF0) == 0x90 && (m >> 16) == 0);
  }
  EXPECT_GT(ons, 0);
  EXPECT_GT(offs, 0);
}

TEST(MidiJack, OurOutputPortFeedsJackMidiDumpAndOurInput) {
  TempDir dir;
  JackServer jack(dir);
  JackMidiSetting setting(jack);
  MidiOut out;
  EXPECT_EQ(failureText([&] { out.kin(-2, 0); }),
            "midiOut: 1st control input: sorry, that device number does not exist.");
  out.kin(-1, 0);
  askMidi(out, "#903c00");  // opens the unconnected port of our own
  std::string ours = portLine(jack.ports(), "midiOut");
  ASSERT_FALSE(ours.empty()) << jack.ports();

  Child dump({"jack_midi_dump", "dump"}, jack.env(), dir.file("dump.out"), dir.file("dump.err"));
  ASSERT_TRUE(eventually([&] { return jack.ports().find("dump:") != std::string::npos; }, 20000));
  std::string dumpPort = portLine(jack.ports(), "dump:");
  ASSERT_EQ(run({"jack_connect", ours, dumpPort}, jack.env(), dir).code, 0);

  MidiIn in;
  ASSERT_NO_FATAL_FAILURE(listenToOurOutput(in, jack, dir));

  const std::vector<float> sysexBytes = {0xF0, 0x7D, 0x12, 0x34, 0xF7};
  TableHandle handle = sysexTable(sysexBytes);

  askMidi(out, "#903c64");
  for (float v : {bitsToFloat(0xF8), bitsToFloat(0xFE), bitsToFloat(packMidi(0xF1, 0x25, 0)),
                  TableRegistry::asValue(handle), bitsToFloat(packMidi(0x80, 60, 0))})
    out.kin(v, 2);
  std::vector<uint32_t> got = received(in, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], 0x643C90u);
  EXPECT_EQ(got[1], 0x25F1u);  // time code stays
  EXPECT_EQ(got[2], in.device().sysexHandle());
  EXPECT_EQ(got[3], 0x3C80u);
  {
    TableGuard guard(*in.device().sysexTable());
    ASSERT_EQ(guard.size(), 5);
    EXPECT_EQ(std::vector<float>(guard.data(), guard.data() + 5), sysexBytes);
  }
  float v;
  EXPECT_FALSE(in.kout(&v, 0));  // clock and active sensing never queued

  ASSERT_TRUE(eventually(
      [&] { return readFile(dir.file("dump.out")).find("90 3c 64") != std::string::npos; }, 5000))
      << readFile(dir.file("dump.out"));
  tableRegistry().remove(handle);
  out.kin(0, 1);
  EXPECT_EQ(failureText([&] { askMidi(out, "getport"); }), "");
  EXPECT_EQ(askMidi(out, "getport"), "-1");
}

// Output to a numbered destination, and a system exclusive longer than a JACK cycle's share
// carried whole from our output to our input.
TEST(MidiJack, OutputConnectsToADestinationAndLongSysexArrivesWhole) {
  TempDir dir;
  JackServer jack(dir);
  JackMidiSetting setting(jack);
  Child dump({"jack_midi_dump", "dump"}, jack.env(), dir.file("dump.out"), dir.file("dump.err"));
  ASSERT_TRUE(eventually([&] { return jack.ports().find("dump:") != std::string::npos; }, 20000));
  {
    MidiOut toDump;
    int d = deviceNamed(toDump, "dump:");
    ASSERT_GE(d, 0) << jack.ports();
    toDump.kin(float(d), 0);
    EXPECT_EQ(failureText([&] { askMidi(toDump, "#903c64"); }), "");
    ASSERT_TRUE(eventually(
        [&] { return readFile(dir.file("dump.out")).find("90 3c 64") != std::string::npos; }, 5000))
        << readFile(dir.file("dump.out")) << run({"jack_lsp", "-c"}, jack.env(), dir).out
        << readFile(dir.file(jack.name() + ".out")) << readFile(dir.file(jack.name() + ".err"));
  }

  MidiOut out;
  out.kin(-1, 0);
  askMidi(out, "#b00700");
  MidiIn in;
  ASSERT_NO_FATAL_FAILURE(listenToOurOutput(in, jack, dir));
  constexpr int kLength = 60000;
  std::vector<float> message(kLength);
  for (int i = 1; i < kLength - 1; ++i)
    message[std::size_t(i)] = float(i % 128);
  message.front() = 0xF0;
  message.back() = 0xF7;
  TableHandle handle = sysexTable(message);
  out.kin(TableRegistry::asValue(handle), 2);
  std::vector<uint32_t> got = received(in, 1);
  tableRegistry().remove(handle);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], in.device().sysexHandle());
  TableGuard guard(*in.device().sysexTable());
  ASSERT_EQ(guard.size(), kLength);
  EXPECT_EQ(guard.data()[kLength - 1], float(0xF7));
  EXPECT_EQ(guard.data()[1234], float(1234 % 128));
}

// Opening, closing and destroying inputs while a dense stream arrives: the port must never go
// while JACK's thread still delivers into it.
TEST(MidiJack, InputsCloseAndGoWhileNotesStreamStress) {
  TempDir dir;
  JackServer jack(dir);
  JackMidiSetting setting(jack);
  Child seq({"jack_midiseq", "seq", "256", "0", "60", "128"}, jack.env(), dir.file("seq.out"),
            dir.file("seq.err"));
  ASSERT_TRUE(eventually([&] { return jack.ports().find("seq:") != std::string::npos; }, 20000));
  std::size_t messages = 0;
  for (int round = 0; round < 30; ++round) {
    MidiIn in;
    int n = deviceNamed(in, "seq:");
    ASSERT_GE(n, 0) << jack.ports();
    in.kin(float(n), 0);
    in.kin(1, 1);
    messages += received(in, 1).size();
    usleep(useconds_t(1000 * (round % 7)));
    if (round % 3 == 0) continue;  // destroyed while open
    in.kin(0, 1);
    in.kin(1, 1);  // and open again at once
    usleep(useconds_t(500 * (round % 5)));
    in.kin(0, 1);
  }
  EXPECT_GE(messages, 30u);
}

// The input finds a server that was killed and started again under the same name.
TEST(MidiJack, InputOpensAgainAfterTheServerCameBack) {
  TempDir dir;
  JackServer jack(dir);
  JackMidiSetting setting(jack);
  MidiIn in;
  EXPECT_EQ(askMidi(in, "getname 0"), "");  // no MIDI source yet, but a client
  jack.kill(SIGKILL);
  jack.restart();
  Child seq({"jack_midiseq", "seq", "4800", "0", "60", "2400"}, jack.env(), dir.file("seq.out"),
            dir.file("seq.err"));
  ASSERT_TRUE(eventually([&] { return jack.ports().find("seq:") != std::string::npos; }, 20000));
  int n = -1;
  ASSERT_TRUE(eventually([&] { return (n = deviceNamed(in, "seq:")) >= 0; }, 10000));
  in.kin(float(n), 0);
  EXPECT_EQ(failureText([&] { in.kin(1, 1); }), "");
  EXPECT_FALSE(received(in, 2).empty());
  in.kin(0, 1);
}

TEST(MidiAlsaSequencer, PortsOpenWhereTheMachineHasASequencer) {
  if (access("/dev/snd/seq", F_OK) != 0) GTEST_SKIP() << "no /dev/snd/seq on this machine";
  setenv("VEK_MIDI_API", "alsa", 1);
  MidiOut out;
  out.kin(-1, 0);
  EXPECT_EQ(failureText([&] { askMidi(out, "#903c64"); }), "");
  MidiIn in;
  int n = deviceNamed(in, "midiOut");
  ASSERT_GE(n, 0);
  in.kin(float(n), 0);
  in.kin(1, 1);
  askMidi(out, "#903c64");
  std::vector<uint32_t> got = received(in, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], 0x643C90u);
  unsetenv("VEK_MIDI_API");
}

}  // namespace
}  // namespace vek::test
