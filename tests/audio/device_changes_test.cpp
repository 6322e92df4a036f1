// Port and buffer changes of the device objects while the engine's clock thread plays through
// them: the command thread does not claim device objects, so these changes must hold the engine
// threads themselves. Run under the thread sanitizer by the test command (the name says Stress).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "audio/device_catalog.h"
#include "engine/engine.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "platform/clock.h"
#include "tests/audio/alsa_test_home.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/command_ask.h"

namespace vek::test {
namespace {

// A HOME with a file PCM that keeps what is played and one whose slave does not exist, so that
// every attempt to open it fails (and the clock thread tries again on each block).
class AlsaChoices : public AlsaTestHome {
 public:
  AlsaChoices()
      : AlsaTestHome([](const TempDir& dir) {
          return "pcm.vekfile {\n type file\n slave.pcm \"null\"\n file \"" + dir.file("out.raw") +
                 "\"\n format \"raw\"\n hint { show on description \"Vek test file\" }\n}\n"
                 "pcm.vekbroken {\n type plug\n slave.pcm \"veknosuchpcm\"\n"
                 " hint { show on description \"Vek broken\" }\n}\n";
        }) {}
};

TEST(AudioDeviceStress, SetportAndSetbufWhileTheClockThreadOpensAndPlays) {
  AlsaChoices alsa;
  const int broken = AlsaChoices::port("vekbroken", false);
  const int file = AlsaChoices::port("vekfile", false);
  const int brokenIn = AlsaChoices::port("vekbroken", true);
  ASSERT_GT(broken, 0);
  ASSERT_GT(file, 0);
  ASSERT_GT(brokenIn, 0);
  Engine engine{builtInObjects()};
  EXPECT_EQ(ask(engine, "_newobj=nr"), "ok:-1");  // blocks ten times faster than real time
  EXPECT_EQ(ask(engine, "_newobj=audioOut"), "ok:0");
  EXPECT_EQ(ask(engine, "_newobj=audioIn"), "ok:1");
  EXPECT_EQ(ask(engine, "_newobj=oscil"), "ok:2");
  EXPECT_EQ(ask(engine, "_newwire=2,30,0,10"), "ok");
  EXPECT_EQ(ask(engine, "_newwire=1,30,0,11"), "ok");
  EXPECT_EQ(ask(engine, "0,text:setport " + std::to_string(broken)), "");
  EXPECT_EQ(ask(engine, "1,text:setport " + std::to_string(brokenIn)), "");
  EXPECT_EQ(ask(engine, "_open"), "ok");
  // The output fails to open on every block, so the clock thread reads the choice and the
  // buffer count each time while they change here.
  for (int round = 0; round < 300; ++round) {
    EXPECT_EQ(ask(engine, "0,text:setport " + std::to_string(broken)), "");
    EXPECT_EQ(ask(engine, "0,text:setbuf " + std::to_string(2 + round % 7)), "");
    EXPECT_EQ(ask(engine, "1,text:setbuf " + std::to_string(round % 5 - 2)), "");
    if (round % 50 == 0) sleepMs(5);
  }
  // The last choice is the one that plays.
  EXPECT_EQ(ask(engine, "0,text:setport " + std::to_string(file)), "");
  const std::string out = alsa.dir.file("out.raw");
  EXPECT_TRUE(test::eventually(
      [&] { return std::filesystem::exists(out) && std::filesystem::file_size(out) > 8192; },
      20000));
  EXPECT_EQ(ask(engine, "_close"), "ok");
}

}  // namespace
}  // namespace vek::test
