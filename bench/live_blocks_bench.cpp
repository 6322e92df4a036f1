// Block times live: each workload named (default W2 and W4) plays through a JACK dummy server
// at 48000 Hz and 64 frames for a minute (or the seconds given), on a fresh engine, and the
// engine's own figures ("_xdstats": the median, 99th percentile and largest time the audio
// thread took for a block, its dropouts and the device's xruns) are printed with the JACK
// server's xrun reports. A period lasts 1333 us.
//
//   live-blocks-bench [SECONDS] [W2 W4 ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace {

using namespace vek::test;

// The workload's patch file in bench/workloads (w2_*.patch for W2).
std::string patchOf(const std::string& workload) {
  const std::string prefix = "w" + workload.substr(1) + "_";
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(VEK_SOURCE_DIR) + "/bench/workloads"))
    if (entry.path().filename().string().starts_with(prefix)) return entry.path().string();
  return "";
}

// Lines of the server's output that report an xrun.
int xrunLines(const TempDir& dir, const std::string& server) {
  int count = 0;
  for (const char* suffix : {".out", ".err"}) {
    std::ifstream f(dir.file(server + suffix));
    for (std::string line; std::getline(f, line);)
      if (line.find("xrun") != std::string::npos || line.find("XRUN") != std::string::npos)
        ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::vector<std::string> workloads;
  for (int a = 1; a < argc; ++a) {
    if (argv[a][0] == 'W')
      workloads.push_back(argv[a]);
    else
      seconds = std::atoi(argv[a]);
  }
  if (workloads.empty()) workloads = {"W2", "W4"};
  std::printf("JACK dummy server, 48000 Hz, 64 frames (a period of 1333 us), %d s each\n",
              seconds);
  for (const std::string& w : workloads) {
    const std::string patch = patchOf(w);
    if (patch.empty()) {
      std::fprintf(stderr, "no patch for %s\n", w.c_str());
      return 1;
    }
    TempDir dir;
    JackServer server(dir, 2, 48000, 64);
    const int xrunsBefore = xrunLines(dir, server.name());
    EngineProcess engine(EngineProcess::Mode::Console, {}, server.env());
    std::size_t sent = 0;
    auto send = [&](const std::string& line) {
      engine.sendLine(line);
      ++sent;
    };
    send("_setsamplerate 48000");
    send("_setbuffersize 64");
    std::ifstream lines(patch);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') send(line);
    send("_open");
    for (; sent > 0; --sent)
      engine.readLine();
    const std::string opened = engine.askLine("_geterror");
    if (!opened.empty()) {
      std::fprintf(stderr, "%s did not start: %s\n", w.c_str(), opened.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::string stats = engine.askLine("_xdstats");
    std::printf("%s: %s; server xrun reports %d\n", w.c_str(), stats.c_str(),
                xrunLines(dir, server.name()) - xrunsBefore);
    std::fflush(stdout);
    engine.askLine("_close");
    engine.finish();
  }
  return 0;
}
