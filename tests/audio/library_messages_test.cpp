// What the sound libraries print while the engine looks for devices: ALSA without a card (here
// a default PCM on a card that does not exist) and JACK without a server say dozens of lines at
// every "_open". Standard error stays free of them unless the engine was started with --verbose.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

std::string stderrOfAnOpen(const TempDir& home, bool verbose) {
  std::vector<std::string> args{"_engine742"};
  if (verbose) args.push_back("--verbose");
  EngineProcess engine(EngineProcess::Mode::Console, args,
                       {"HOME=" + home.path().string(), "JACK_NO_START_SERVER=1",
                        "JACK_DEFAULT_SERVER=vek-no-such-server"});
  std::ifstream patch(VEK_SOURCE_DIR "/examples/sine.vek");
  for (std::string line; std::getline(patch, line);)
    if (!line.empty() && line[0] != '#') engine.askLine(line);
  engine.askLine("_open");
  engine.askLine("_close");
  // Every port name is looked up as well.
  engine.askLine("2,text:setport 1");
  engine.askLine("_open");
  engine.askLine("_close");
  EXPECT_EQ(engine.finish(), 0);
  return engine.stderrText();
}

TEST(LibraryMessages, StayOffStandardErrorUnlessVerbose) {
  TempDir home;
  writeFile(home.file(".asoundrc"),
            "pcm.!default { type hw card 7 }\nctl.!default { type hw card 7 }\n");
  const std::string quiet = stderrOfAnOpen(home, false);
  EXPECT_EQ(quiet.find("ALSA"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("server"), std::string::npos) << quiet;
  const std::string verbose = stderrOfAnOpen(home, true);
  EXPECT_NE(verbose.find("ALSA lib"), std::string::npos) << verbose;
}

}  // namespace
}  // namespace vek::test
