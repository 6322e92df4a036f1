/*
 * Drives the audio input and output objects the way the editor and the engine do, through text
 * messages and blocks of samples, and checks their replies, their state and the samples that come
 * out. Device tests run in a fixture that points ALSA at two PCMs backed by files in a temporary
 * HOME, so output is read back from one file and capture is fed from another. Stream tests call
 * openOffline() and hand over plain buffers instead. Tests of pure functions need no fixture and
 * run from tables of cases. The OS environment variable and HOME are shared by the whole process,
 * so the fixture sets both before each of its tests.
 */
#include "audio/audio_objects.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "audio/portaudio_stream.h"
#include "engine/engine.h"
#include "host/object_library.h"
#include "platform/clock.h"
#include "tests/audio/alsa_test_home.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

using test::TempDir;

// The object answers by rewriting the buffer it was given, so an empty result means that it
// cleared the text; a buffer it left alone would come back as the message sent. A Failure becomes
// a "fail: " string, which lets one EXPECT_EQ check replies and errors alike. The result of
// conversate() is dropped here, so tests of the activity query call conversate(nullptr)
// themselves.
std::string say(PatchObject& object, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  try {
    object.conversate(buffer);
  } catch (const Failure& f) {
    return "fail: " + f.text();
  }
  return buffer;
}

// A `file` PCM over `null` that keeps every sample written (exact and unpaced), and one that
// captures from a file.
class AlsaHome : public AlsaTestHome {
 public:
  // The hint blocks make ALSA list the PCMs, and the port name is built from the description and
  // the PCM name, as in "Vek test file (vekfile)". AlsaTestHome::port() searches for the part in
  // parentheses, so renaming a PCM here means changing the names passed to port() below.
  AlsaHome()
      : AlsaTestHome([](const TempDir& dir) {
          return "pcm.vekfile {\n type file\n slave.pcm \"null\"\n file \"" + dir.file("out.raw") +
                 "\"\n format \"raw\"\n hint { show on description \"Vek test file\" }\n}\n"
                 "pcm.vekin {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n"
                 " infile \"" +
                 dir.file("in.raw") +
                 "\"\n format \"raw\"\n"
                 " hint { show on description \"Vek test capture\" }\n}\n";
        }) {}
};

class AudioObjects : public ::testing::Test {
 protected:
  // Clears what an earlier test may have left when it ended before its own unsetenv; with OS set
  // to Windows_NT the choice of ports follows other rules.
  AudioObjects() { unsetenv("OS"); }
  // Objects local to a test body are destroyed before the fixture, so they close their devices
  // while this HOME and its files still exist.
  AlsaHome alsa;
};

TEST(AudioBufferCounts, SetbufFollowsTheDefaultsAndLimits) {
  struct Case {
    int64_t n;
    int fallback;
    DriverKind kind;
    int expected;
  };
  // Zero takes the fallback, a negative count adds its magnitude to the fallback (-3 on 20 gives
  // 23), and a positive count replaces it. Blocking and ring counts are then held to at most 40,
  // and a blocking count of 1 is raised to 2, while callback counts pass 40 unchanged. INT64_MIN
  // has no positive counterpart in 64 bits, so its row checks that taking the magnitude does not
  // overflow.
  const Case cases[] = {
      {0, 20, DriverKind::Blocking, 20},   {-3, 20, DriverKind::Blocking, 23},
      {100, 20, DriverKind::Blocking, 40}, {1, 20, DriverKind::Blocking, 2},
      {0, 9, DriverKind::Ring, 9},         {-3, 9, DriverKind::Ring, 12},
      {-100, 9, DriverKind::Ring, 40},     {0, 0, DriverKind::Callback, 0},
      {100, 0, DriverKind::Callback, 100}, {-4, 0, DriverKind::Callback, 4},
      {0, 10, DriverKind::Blocking, 10},   {INT64_MIN, 20, DriverKind::Blocking, 40},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bufferCountFor(c.n, c.fallback, c.kind), c.expected) << c.n << " " << c.fallback;
}

TEST_F(AudioObjects, OnlyOneAudioOutAndOneAudioIn) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  const ObjectId out = engine.createObject("audioOut");
  // The inner try checks the text and rethrows, so that EXPECT_THROW still sees the exception; it
  // also fails the test when nothing is thrown, which the inner check alone would miss.
  EXPECT_THROW(
      {
        try {
          engine.createObject("audioOut");
        } catch (const Failure& f) {
          EXPECT_EQ(f.text(),
                    "you can only have one audioOut - select the existing object and press "
                    "PAGE_UP to get more inputs.");
          throw;
        }
      },
      Failure);
  const ObjectId in = engine.createObject("audioIn");
  EXPECT_THROW(
      {
        try {
          engine.createObject("audioIn");
        } catch (const Failure& f) {
          EXPECT_EQ(f.text(),
                    "you can only have one audioIn - doubleclick on the existing audioIn to "
                    "select an ASIO driver and select this object and press PAGE_UP to get more "
                    "outputs.");
          throw;
        }
      },
      Failure);
  // The engine must drop its pointer to the output when the object is deleted. The two creations
  // that follow show that the limit counts living objects, not objects ever made.
  EXPECT_EQ(engine.streamEnds().output, engine.object(out));
  engine.deleteObject(out);
  engine.deleteObject(in);
  EXPECT_EQ(engine.streamEnds().output, nullptr);
  EXPECT_NO_THROW(engine.createObject("audioOut"));
  EXPECT_NO_THROW(engine.createObject("audioIn"));
}

TEST_F(AudioObjects, ChannelStepsStayBetweenTwoAndEight) {
  AudioOutput out;
  AudioInput in;
  AudioOutputExtra extra;
  // In steps of two, going from 2 to 8 takes three messages, so five in each direction run past
  // the end and show that the surplus ones are ignored.
  for (int k = 0; k < 5; ++k)
    say(out, "_UP");
  EXPECT_EQ(out.audioInCount, 8);
  for (int k = 0; k < 5; ++k)
    say(out, "_DWN");
  EXPECT_EQ(out.audioInCount, 2);
  say(in, "_UP");
  EXPECT_EQ(in.audioOutCount, 4);
  say(extra, "_UP");
  say(extra, "_UP");
  EXPECT_EQ(extra.audioInCount, 6);
  EXPECT_EQ(say(extra, "getname 0"), "");
}

TEST_F(AudioObjects, PortsAreNamedAndCheckedAsTheEditorSeesThem) {
  AudioOutput out;
  AudioInput in;
  EXPECT_EQ(say(out, "getname 0"), "Default device");
  EXPECT_EQ(say(in, "getname 0"), "Default device");
  int filePort = AlsaHome::port("vekfile", false);
  // port() gives -1 when the PCM is not listed, and going on would send that as a port number and
  // fail with misleading messages.
  ASSERT_GT(filePort, 0);
  EXPECT_EQ(say(out, "getname " + std::to_string(filePort)), "Vek test file (vekfile)");
  // Ports run from 0 to portCount() - 1, so portCount() is the first number that does not exist.
  // Asking for the name of such a port gives an empty reply, while selecting it raises a failure.
  EXPECT_EQ(say(out, "getname " + std::to_string(out.portCount())), "");
  EXPECT_EQ(say(out, "getname -1"), "");
  EXPECT_EQ(say(out, "setport " + std::to_string(out.portCount())),
            "fail: audioOut:: the selected port does not exist on this system.");
  EXPECT_EQ(say(out, "setport -2"),
            "fail: audioOut:: the selected port does not exist on this system.");
  EXPECT_EQ(say(in, "setport " + std::to_string(in.portCount())),
            "fail: audioIn:: the selected port does not exist on this system.");
  EXPECT_EQ(say(out, "setport " + std::to_string(filePort)), "");
  EXPECT_EQ(out.choice().kind, DriverKind::Blocking);
  EXPECT_EQ(out.choice().pcm, "vekfile");
  EXPECT_EQ(say(out, "setbuf 0"), "");
  // The fallback for blocking output is 20 and for blocking input 10, as the next checks show; -3
  // therefore gives 23 here.
  EXPECT_EQ(out.bufferCount(), 20);
  say(out, "setbuf -3");
  EXPECT_EQ(out.bufferCount(), 23);
  EXPECT_EQ(say(out, "something else"), "");
  say(in, "setbuf 0");
  EXPECT_EQ(in.bufferCount(), 10);
  // Ports past the blocking PCMs: the ring entries ("DS: ") and callback devices ("ASIO").
  for (unsigned p = unsigned(blockingDevices(false).size()) + 1; p < out.portCount(); ++p) {
    // Port 0 is the default device and the blocking PCMs take the numbers 1 to size(), which is
    // why the loop starts one past the size.
    std::string name = say(out, "getname " + std::to_string(p));
    EXPECT_TRUE(name.starts_with("DS: ") || name.starts_with("ASIO")) << name;
  }
}

TEST_F(AudioObjects, NtRuleMovesMultimediaOutputToTheRingRole) {
  if (!callbackDevices().empty()) GTEST_SKIP() << "port 0 is a callback device here";
  // Must come before the object is made, because its first choice already depends on it, and must
  // stay set for the setport below: without it the same port is accepted, as other tests here rely
  // on.
  setenv("OS", "Windows_NT", 1);
  AudioOutput out;
  EXPECT_EQ(out.choice().kind, DriverKind::Ring);
  EXPECT_EQ(out.bufferCount(), 9);
  say(out, "setbuf 0");
  EXPECT_EQ(out.bufferCount(), 9);
  EXPECT_EQ(say(out, "setport " + std::to_string(AlsaHome::port("vekfile", false))),
            "fail: audioOut:: warning: you have selected a multimedia output port, which is "
            "disabled in Windows NT based systems in Vek - select a DirectSound (DS:) or ASIO "
            "(ASIO) driver instead.");
  // A refused setport leaves the earlier choice in place.
  EXPECT_EQ(out.choice().kind, DriverKind::Ring);
  EXPECT_EQ(out.choice().index, kDefaultDevice);
  unsetenv("OS");
}

TEST_F(AudioObjects, RingRoleOnlyOpensAt44100) {
  // Stays -1 when no ring entry is listed; otherwise the last one found is used.
  int ringPort = -1;
  for (unsigned p = 1; p < outputPortCount(); ++p)
    if (outputPortName(p).starts_with("DS: ")) ringPort = int(p);
  std::unique_ptr<AudioOutput> chosen;
  if (ringPort > 0) {
    chosen = std::make_unique<AudioOutput>();
    say(*chosen, "setport " + std::to_string(ringPort));
  } else if (callbackDevices().empty()) {
    setenv("OS", "Windows_NT", 1);  // port 0 is then the ring role's primary device
    chosen = std::make_unique<AudioOutput>();
    // The choice was made during construction and is kept, so the variable can go at once; the
    // assertion below confirms it.
    unsetenv("OS");
  } else {
    GTEST_SKIP() << "no ring-role port here";
  }
  ASSERT_EQ(chosen->choice().kind, DriverKind::Ring);
  chosen->setsamplerate(48000);
  EXPECT_THROW(
      {
        try {
          chosen->open();
        } catch (const Failure& f) {
          EXPECT_EQ(f.text(),
                    "audioOut:: warning: you have selected a DirectSound device; currently only "
                    "44100 kHz is supported for DirectSound.");
          throw;
        }
      },
      Failure);
  EXPECT_FALSE(chosen->isOpen());
  // A block at 48000 does not even try to open it.
  std::vector<float> l(512, 0.5f), r(512, 0.5f);
  float* in[] = {l.data(), r.data()};
  chosen->setbuffersize(512);
  // Unlike open(), process() must not throw for the unsupported rate. Since process() opens a
  // closed output by itself in other cases, the check after it matters.
  chosen->process(in, nullptr);
  EXPECT_FALSE(chosen->isOpen());
}

TEST_F(AudioObjects, BlockingRoleWritesTheExpectedSixteenBitSamples) {
  AudioOutput out;
  out.setbuffersize(256);
  say(out, "setport " + std::to_string(AlsaHome::port("vekfile", false)));
  say(out, "setbuf 2");
  out.open();
  ASSERT_TRUE(out.isOpen());
  // Samples are clamped to full scale and then truncated toward zero: 1.5 gives 32767, 0.5 * 32767
  // = 16383.5 gives 16383, and -0.00001 gives 0 rather than -1. Minus full scale is -32767, so
  // -32768 does not occur.
  const float values[] = {1.0f, 1.5f, -0.00001f, -1.0f, -1.5f, 0.5f, 0.0f, -0.5f};
  const int16_t expected[] = {32767, 32767, 0, -32767, -32767, 16383, 0, -16383};
  std::vector<float> left(256), right(256);
  std::vector<int16_t> want;
  for (int block = 0; block < 4; ++block) {  // two periods of 512 frames
    for (int f = 0; f < 256; ++f) {
      int k = (block * 256 + f) % 8;
      left[std::size_t(f)] = values[k];
      // The right channel runs through the table backwards, so swapped or duplicated channels
      // would not match.
      right[std::size_t(f)] = values[7 - k];
      want.push_back(expected[k]);
      want.push_back(expected[7 - k]);
    }
    float* in[] = {left.data(), right.data()};
    out.process(in, nullptr);
  }
  // Closing comes first so that everything is in the file before it is read. Four blocks of 256
  // stereo frames make 2048 samples or 4096 bytes, and the size check catches padding as well as
  // lost samples.
  out.close();
  std::string raw = test::readFile(alsa.dir.file("out.raw"));
  ASSERT_EQ(raw.size(), want.size() * 2);
  std::vector<int16_t> got(want.size());
  std::memcpy(got.data(), raw.data(), raw.size());
  EXPECT_EQ(got, want);
}

TEST_F(AudioObjects, ActivityQueryClosesAnIdleOutputAndTheNextBlockReopens) {
  AudioOutput out;
  out.setbuffersize(512);
  say(out, "setport " + std::to_string(AlsaHome::port("vekfile", false)));
  out.open();
  std::vector<float> zero(512, 0.0f);
  float* in[] = {zero.data(), zero.data()};
  out.process(in, nullptr);
  // With a null text conversate() reports whether the output is active.
  EXPECT_TRUE(out.conversate(nullptr));
  EXPECT_TRUE(out.isOpen());
  // Long enough without a block for the output to count as idle. The query then answers false and
  // leaves the device closed, and the next process() opens it again without a call to open().
  sleepMs(600);
  EXPECT_FALSE(out.conversate(nullptr));
  EXPECT_FALSE(out.isOpen());
  out.process(in, nullptr);
  EXPECT_TRUE(out.isOpen());
  EXPECT_TRUE(out.conversate(nullptr));
}

TEST_F(AudioObjects, BlockingInputReadsTheCapturedSamples) {
  std::vector<int16_t> captured(4096);
  for (std::size_t k = 0; k < captured.size(); ++k)
    captured[k] = int16_t(k * 7 - 9000);
  test::writeFile(alsa.dir.file("in.raw"),
                  std::string(reinterpret_cast<const char*>(captured.data()), captured.size() * 2));
  AudioInput in;
  in.setbuffersize(300);
  // Raises the input to four channels while the capture file has two, so that the outputs without
  // a captured channel can be checked for silence.
  say(in, "_UP");
  EXPECT_TRUE(in.isAudioSource());
  EXPECT_FALSE(in.conversate(nullptr));
  say(in, "setport " + std::to_string(AlsaHome::port("vekin", true)));
  in.open();
  ASSERT_TRUE(in.isOpen());
  EXPECT_TRUE(in.conversate(nullptr));
  // The value 99 cannot come from a 16-bit capture, so it reveals any output that process() leaves
  // unwritten.
  std::vector<std::vector<float>> outs(4, std::vector<float>(300, 99.0f));
  float* out[] = {outs[0].data(), outs[1].data(), outs[2].data(), outs[3].data()};
  std::vector<float> left, right;
  for (int block = 0; block < 4; ++block) {
    in.process(nullptr, out);
    left.insert(left.end(), outs[0].begin(), outs[0].end());
    right.insert(right.end(), outs[1].begin(), outs[1].end());
    for (int c = 2; c < 4; ++c)
      for (float v : outs[std::size_t(c)])
        ASSERT_EQ(v, 0.0f);
  }
  // Scaling is the inverse of the output's, with 32767 giving 1.0: the first sample, -9000,
  // becomes about -0.2747. Comparing across all four blocks also shows that no frames are lost
  // between them.
  for (std::size_t f = 0; f < left.size(); ++f) {
    ASSERT_FLOAT_EQ(left[f], float(captured[2 * f]) * (1.0f / 32767.0f)) << f;
    ASSERT_FLOAT_EQ(right[f], float(captured[2 * f + 1]) * (1.0f / 32767.0f)) << f;
  }
  in.close();
  // The first two buffers still hold captured samples from the last block, so zeros here mean that
  // a closed input overwrites them with silence.
  in.process(nullptr, out);
  for (int c = 0; c < 4; ++c)
    EXPECT_EQ(outs[std::size_t(c)][0], 0.0f);
}

// The stream block leaves silence wherever no object writes: past audioOut's channels without
// an audioOutExtra, on the channels of an audioOutExtra that nothing reaches, and everywhere
// when audioOut is not reached either.
TEST_F(AudioObjects, StreamBlocksAreSilentWhereNoObjectWrites) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  engine.setbuffersize(64);
  const ObjectId out = engine.createObject("audioOut");
  // Opened without a device, since the test itself calls for the stream blocks.
  static_cast<AudioOutput*>(engine.object(out))->openOffline();
  // Filled with 9 so that a channel nobody clears is told apart from silence.
  std::vector<float> stream(64 * 4, 9.0f);
  engine.computeStreamBlock(nullptr, stream.data(), 64, 0, 4);
  EXPECT_EQ(std::count(stream.begin(), stream.end(), 0.0f), 64 * 4) << "audioOut not reached";

  ObjectId source;
  test::addObject<test::ConstantSource>(engine, source, 0.5f);
  engine.newWire(source, 30, out, 10);
  engine.createObject("audioOutExtra");  // nothing reaches it
  std::fill(stream.begin(), stream.end(), 9.0f);
  engine.computeStreamBlock(nullptr, stream.data(), 64, 0, 4);
  for (int f = 0; f < 64; ++f) {
    // The one wire feeds channel 0. Channel 1 belongs to audioOut but has no wire, and channels 2
    // and 3 belong to the audioOutExtra that nothing reaches.
    EXPECT_EQ(stream[std::size_t(f * 4 + 0)], 0.5f);
    for (int c = 1; c < 4; ++c)
      EXPECT_EQ(stream[std::size_t(f * 4 + c)], 0.0f) << c;
  }
}

TEST_F(AudioObjects, CallbackBuffersTakeTheInputsAndLeaveTheRestToAudioOutExtra) {
  AudioOutput out;
  out.setbuffersize(64);
  out.openOffline();
  std::vector<float> a(64, 0.25f), b(64, -0.75f), c(64, 2.0f), d(64, -3.0f);
  float* ins[] = {a.data(), b.data(), c.data(), d.data()};
  std::vector<float> stream(64 * 4, 9.0f);
  // The arguments are the interleaved buffer, its channel count and the first channel this object
  // writes.
  out.attachStreamOutput(stream.data(), 4, 0);
  out.process(ins, nullptr);
  for (int f = 0; f < 64; ++f) {
    EXPECT_EQ(stream[std::size_t(f * 4 + 0)], 0.25f);
    EXPECT_EQ(stream[std::size_t(f * 4 + 1)], -0.75f);
    EXPECT_EQ(stream[std::size_t(f * 4 + 2)], 9.0f);  // not audioOut's channel
    EXPECT_EQ(stream[std::size_t(f * 4 + 3)], 9.0f);
  }
  {
    AudioOutputExtra extra;
    extra.setbuffersize(64);
    std::fill(stream.begin(), stream.end(), 9.0f);
    out.attachStreamOutput(stream.data(), 4, 0);
    // The extra object starts where audioOut ends, at channel 2 here, and is given the inputs from
    // ins[2] on, so c and d land in channels 2 and 3.
    extra.attachStreamOutput(stream.data(), 4, out.audioInCount);
    out.process(ins, nullptr);
    extra.process(ins + 2, nullptr);
    for (int f = 0; f < 64; ++f) {
      EXPECT_EQ(stream[std::size_t(f * 4 + 1)], -0.75f);
      EXPECT_EQ(stream[std::size_t(f * 4 + 2)], 2.0f);  // not clipped
      EXPECT_EQ(stream[std::size_t(f * 4 + 3)], -3.0f);
    }
    // A buffer serves one block: without a new one neither object writes.
    std::fill(stream.begin(), stream.end(), 9.0f);
    out.process(ins, nullptr);
    extra.process(ins + 2, nullptr);
    EXPECT_EQ(stream[0], 9.0f);
    EXPECT_EQ(stream[2], 9.0f);
  }
  // A 2-channel stream: audioOutExtra's channels start past its end and it writes nothing.
  AudioOutputExtra extra;
  extra.setbuffersize(64);
  std::vector<float> two(64 * 2, 9.0f);
  out.attachStreamOutput(two.data(), 2, 0);
  // First channel 2 in a buffer of two channels leaves no room, so a write would run past each
  // frame into the next one and overwrite audioOut's samples.
  extra.attachStreamOutput(two.data(), 2, 2);
  out.process(ins, nullptr);
  extra.process(ins + 2, nullptr);
  EXPECT_EQ(two[0], 0.25f);
  EXPECT_EQ(two[1], -0.75f);
}

TEST(PairingCheck, AnswersAndMessagesInOrder) {
  std::vector<CallbackDevice> devices(3);
  // After the name and the index come the input channels, the output channels, the number of rates
  // and the rates themselves. Device 1 therefore has no inputs and device 2 no outputs.
  devices[0] = {"JACK: system", 0, 2, 2, 1, {48000}, 0, 0};
  devices[1] = {"two rates", 1, 0, 2, 2, {44100, 96000}, 0, 0};
  devices[2] = {"three rates", 2, 2, 0, 3, {44100, 48000, 96000}, 0, 0};
  // The defaults suit device 0 and agree with each other, so each case spells out just the value
  // that is meant to be wrong.
  const auto cb = [](int device, int rate = 48000, int block = 256) {
    return StreamEnd{DriverKind::Callback, device, rate, block};
  };
  const StreamEnd alsaEnd{DriverKind::Blocking, -1, 48000, 256};
  struct Case {
    std::optional<StreamEnd> in, out;
    const char* expected;  // "true", "false" or the message
  };
  // The order of the checks shows where a case breaks two rules: an input at 44100 against an
  // output at 48000 gives the mismatch message, although device 0 does not support 44100 either.
  // Two listed rates are the ends of a range, so 50000 passes between 44100 and 96000, while three
  // are a list of exact values and 50000 is refused. One callback end without a partner is
  // accepted, but not together with a blocking end.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "false"},
      {alsaEnd, alsaEnd, "false"},
      {std::nullopt, alsaEnd, "false"},
      {cb(0), alsaEnd,
       "Warning: ASIO can only be started when as well audioIn as audioOut have selected ASIO. "
       "Doubleclick on audioOut to select an ASIO driver."},
      {alsaEnd, cb(0),
       "Warning: ASIO can only be used when as well audioIn as audioOut have selected ASIO. "
       "Doubleclick on audioIn to select an ASIO driver."},
      {cb(0, 44100), cb(0),
       "Warning (ASIO): audioIn and audioOut do not have the same samplerate."},
      {cb(0, 48000, 128), cb(0),
       "Warning (ASIO): audioIn and audioOut do not have the same buffersize."},
      {cb(5), cb(0),
       "audioIn:: error: the audioIn object has selected a port which does not exist."},
      {cb(1), cb(0),
       "audioIn:: the selected device does not have any audio inputs at all. Doubleclick on "
       "audioIn and select an other device."},
      {std::nullopt, cb(-1),
       "audioOut:: error: the audioOut object has selected a port which does not exist."},
      {std::nullopt, cb(2),
       "audioOut:: the selected device does not have any audio outputs at all. Doubleclick on "
       "audioOut and select an other device."},
      {cb(0), cb(0), "true"},
      {std::nullopt, cb(0, 44100),
       "audio:: the selected samplerate is not supported by your hardware. Please select a valid "
       "samplerate in the 'Options' menu."},
      {std::nullopt, cb(1, 50000), "true"},  // exactly two rates: a range
      {cb(2, 48000), std::nullopt, "true"},
      {cb(2, 50000), std::nullopt,
       "audio:: the selected samplerate is not supported by your hardware. Please select a valid "
       "samplerate in the 'Options' menu."},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // An absent end is passed as a null pointer. Turning the result into a word lets answers and
      // failure texts share one expected column.
      got = pairingCheck(c.in ? &*c.in : nullptr, c.out ? &*c.out : nullptr, devices) ? "true"
                                                                                      : "false";
    } catch (const Failure& f) {
      got = f.text();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Both forms begin with "ASIO" but not both with "ASIO: ", which is why the port name test above
// looks for the shorter prefix.
TEST(CallbackPortNames, AsioPrefixUnlessTheNameHasIt) {
  EXPECT_EQ(callbackPortName("JACK: system"), "ASIO: JACK: system");
  EXPECT_EQ(callbackPortName("ASIO4ALL v2"), "ASIO4ALL v2");
}

}  // namespace
}  // namespace vek::test
