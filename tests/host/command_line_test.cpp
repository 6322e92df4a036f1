// The options for a user at a terminal, answered before the start token is looked at, and the
// start token for everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

TEST(CommandLine, HelpAndVersionAnswerWithoutTheToken) {
  TempDir dir;
  auto help = run({engineBinary(), "--help"}, {}, dir);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  for (const char* usage : {"vek-engine TOKEN TOKEN", "vek-engine TOKEN ", "--render OUT.wav",
                            "--list-devices [--verbose]", "--list-objects", "VEK_START_TOKEN"})
    EXPECT_NE(help.out.find(usage), std::string::npos) << usage << "\n" << help.out;

  // The version is the number the protocol reports.
  EngineProcess engine;
  const std::string protocol = engine.ask("_xdversion");
  auto version = run({engineBinary(), "--version"}, {}, dir);
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("vek-engine " + protocol + "\n")) << version.out;

  // Anything else still needs the token.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--help", "x"},
        std::vector<std::string>{"--list-devices", "x"},
        std::vector<std::string>{"--list-objects", "x"}}) {
    args.insert(args.begin(), engineBinary());
    auto r = run(args, {}, dir);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "This program cannot run in DOS mode.\n") << args[1];
  }
}

// With no sound card and no JACK server, ALSA and JACK explain so at length on stderr while the
// ports are looked for; the list itself does not need it.
TEST(CommandLine, TheDeviceListLeavesTheLibrariesMessagesOutUnlessVerbose) {
  TempDir dir;
  const std::vector<std::string> env{
      "JACK_DEFAULT_SERVER=vek-no-such-server-" + std::to_string(getpid()),
      "JACK_NO_START_SERVER=1"};
  auto quiet = run({engineBinary(), "--list-devices"}, env, dir);
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_NE(quiet.out.find("Output ports (audioOut \"setport N\"):"), std::string::npos);
  EXPECT_NE(quiet.out.find("Default device"), std::string::npos);

  auto verbose = run({engineBinary(), "--list-devices", "--verbose"}, env, dir);
  EXPECT_EQ(verbose.code, 0);
  EXPECT_EQ(verbose.out, quiet.out);
  // JACK's own words when its server is missing.
  EXPECT_NE(verbose.err.find("server"), std::string::npos) << verbose.err;
}

// The list an editor builds its palette from: every name on it makes an object, and the
// names an editor cannot do without are there.
TEST(CommandLine, TheObjectListNamesEveryObjectTheEngineMakes) {
  TempDir dir;
  auto list = run({engineBinary(), "--list-objects"}, {}, dir);
  EXPECT_EQ(list.code, 0);
  std::vector<std::string> names;
  for (std::size_t at = 0, end; (end = list.out.find('\n', at)) != std::string::npos; at = end + 1)
    names.push_back(list.out.substr(at, end - at));
  for (const char* name : {"table", "oscil", "audioOut", "fader", "numberField", "keyboard", "+"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  const std::vector<std::string> env{
      "JACK_DEFAULT_SERVER=vek-no-such-server-" + std::to_string(getpid()),
      "JACK_NO_START_SERVER=1"};
  EngineProcess engine(EngineProcess::Mode::Pipe, {}, env);
  for (const std::string& name : names) {
    const std::string reply = engine.ask("_newobj=" + name);
    ASSERT_TRUE(reply.starts_with("ok:")) << name << ": " << reply;
    EXPECT_EQ(engine.ask("_delobj=" + reply.substr(3)), "ok") << name;
  }
}

}  // namespace
}  // namespace vek::test
