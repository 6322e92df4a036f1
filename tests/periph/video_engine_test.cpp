// The engine binary and a stand-in video helper: "_Vekd " names the helper's folder, the first
// video object starts the helper, control wires between video objects are links in it, and
// "(exit)" prepares and ends it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/periph/periph_test_support.h"
#include "tests/support/engine_process.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

TEST(VideoHelperInTheEngine, StartsOnTheFirstObjectAndEndsAtTheExit) {
  TempDir folder;
  const std::string helper = folder.file("helper"), log = folder.file("log");
  std::ofstream(helper) << "#!/usr/bin/env python3\nimport sys\nlog = open('" << log
                        << "', 'w', buffering=1)\nlog.write(' '.join(sys.argv[1:]) + '\\n')\n"
                           "ids = 6\n"
                           "for line in sys.stdin:\n"
                           "    log.write(line)\n"
                           "    if line.startswith('exitprepare'):\n"
                           "        sys.exit(0)\n"
                           "    ids += line.startswith('new')\n"
                           "    print(ids if line.startswith('new') else 'ok', flush=True)\n";
  chmod(helper.c_str(), 0700);
  EngineProcess engine(EngineProcess::Mode::Pipe, {},
                       {"VEK_VIDEO_HELPER=" + helper, "VEK_VIDEO_WAIT_MS=20", "CLASSPATH="});
  engine.ask("_Vekd /srv/video/");  // answered with its own text
  EXPECT_EQ(engine.ask("_newobj=movie"), "ok:0");
  EXPECT_EQ(engine.ask("_newobj=videoMessage"), "ok:1");
  EXPECT_EQ(engine.ask("_newobj=effectFilter"), "ok:2");
  EXPECT_EQ(engine.ask("_newwire=0,40,2,21"), "ok");
  EXPECT_EQ(engine.ask("_newwire=0,40,2,20"), "ok");  // into the first input: no link
  EXPECT_EQ(engine.ask("_delwire=0,40,2,21"), "ok");
  const std::string exit = EngineProcess::record("(exit)");
  engine.writeRaw(exit.data(), exit.size());
  EXPECT_EQ(engine.wait(), 0);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"-classpath /srv/video/Vekqj.jar QJmain", "new movie",
                                             "new effectFilter", "makelink 7 8", "dellink 7 8",
                                             "exitprepare"}));
}

}  // namespace
}  // namespace vek::test
