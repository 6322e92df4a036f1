// Structural edits while a W2-like patch plays through a JACK dummy server at 64 frames. Phases
// of ten seconds on one server: the server alone (with the machine's wake-up latency for a
// real-time thread at the period, measured by cyclictest where it is installed), the patch
// playing, the patch playing through 1000 edits (create, wire, unwire, delete) at 100 per second,
// and the same edits as one burst. For each phase it prints the engine's figures from "_xdstats"
// and the xruns the JACK server reported, with the server's own words for them, so that a late
// timer of the server or a late wake-up of the machine can be told from a late engine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/audio_test_support.h"
#include "tests/support/engine_process.h"

namespace {

using namespace vek::test;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPhase{10000};

// The JACK server's output since the last call, split into the lines that report an xrun.
class XrunLog {
 public:
  XrunLog(const TempDir& dir, const std::string& server)
      : files_{dir.file(server + ".out"), dir.file(server + ".err")} {}

  std::vector<std::string> sinceLastCall() {
    std::vector<std::string> lines;
    for (std::size_t f = 0; f < 2; ++f) {
      const std::string text = readFile(files_[f]);
      std::size_t at = std::min(seen_[f], text.size());
      seen_[f] = text.size();
      for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        std::string lower;
        for (char c : line)
          lower += char(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("xrun") != std::string::npos) lines.push_back(line);
      }
    }
    return lines;
  }

 private:
  std::string files_[2];
  std::size_t seen_[2] = {0, 0};
};

void report(const std::string& phase, const std::vector<std::string>& xruns) {
  std::printf("%s\n", phase.c_str());
  std::printf("  xruns reported by the JACK server: %zu\n", xruns.size());
  for (const std::string& line : xruns)
    std::printf("    %s\n", line.c_str());
}

// Runs cyclictest for one phase at the priority of the engine's JACK thread and the period's
// interval; sleeps through the phase where it is missing.
std::string wakeUpLatency(const TempDir& dir) {
  const auto end = Clock::now() + kPhase;
  const std::string seconds = std::to_string(kPhase.count() / 1000);
  RunResult r{-1, "", ""};
  try {
    r = run({"cyclictest", "-m", "-q", "-p", "5", "-i", "1333", "-t", "1", "-D", seconds,
             "--histogram=10000"},
            {}, dir, int(kPhase.count()) + 20000);
  } catch (const std::exception&) {
    // not installed
  }
  std::this_thread::sleep_until(end);
  auto figure = [&](const char* label) {
    const std::size_t at = r.out.find(label);
    return at == std::string::npos
               ? -1L
               : std::strtol(r.out.c_str() + at + std::strlen(label), nullptr, 10);
  };
  const long average = figure("# Avg Latencies:"), worst = figure("# Max Latencies:");
  if (r.code != 0 || worst < 0) return "wake-up latency: not measured (cyclictest is missing)";
  return "wake-up latency of a real-time thread every 1333 us (cyclictest): mean " +
         std::to_string(average) + " us, worst " + std::to_string(worst) + " us";
}

}  // namespace

int main() {
  TempDir dir;
  JackServer server(dir, 2, 48000, 64);
  XrunLog xruns(dir, server.name());
  xruns.sinceLastCall();  // start-up messages
  std::printf("JACK dummy server, 48000 Hz, 64 frames; phases of %.0f s\n",
              double(kPhase.count()) / 1000.0);
  const std::string latency = wakeUpLatency(dir);
  report("the server alone:", xruns.sinceLastCall());
  std::printf("  %s\n", latency.c_str());

  EngineProcess engine(EngineProcess::Mode::Console, {}, server.env());
  // Requests go out ahead of their replies; each wait reads what is still owed.
  std::size_t sent = 0, answered = 0;
  auto send = [&](const std::string& line) {
    engine.sendLine(line);
    ++sent;
  };
  auto waitForReplies = [&] {
    for (; answered < sent; ++answered)
      engine.readLine();
  };
  send("_setsamplerate 48000");
  send("_setbuffersize 64");  // one engine block per JACK period
  // The workload patch; ids count from 0, and the first "*" is the gain every voice feeds.
  std::ifstream patch(std::string(VEK_SOURCE_DIR) + "/bench/workloads/w2_oscillator_bank.patch");
  int objects = 0, gain = -1;
  for (std::string line; std::getline(patch, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("_newobj=") || line.starts_with("_newobb")) {
      if (gain < 0 && line.ends_with("*")) gain = objects;
      ++objects;
    }
    send(line);
  }
  send("_open");
  waitForReplies();  // every command answered before the first question
  std::string opened = engine.askLine("_geterror");
  if (!opened.empty()) {
    std::fprintf(stderr, "the patch did not start: %s\n", opened.c_str());
    return 1;
  }
  xruns.sinceLastCall();  // the client's arrival
  // Each phase reports the engine's counters for itself; the load is since "_open".
  StatsLine last;
  auto engineFigures = [&] {
    const std::string stats = engine.askLine("_xdstats");
    const StatsLine now = parseStats(stats);
    std::printf("  engine: blocks %llu, dropouts %llu, device xruns %lld (\"_xdstats\": %s)\n",
                now.blocks - last.blocks, now.dropouts - last.dropouts, now.xruns - last.xruns,
                stats.c_str());
    last = now;
  };
  std::this_thread::sleep_for(kPhase);
  report("the W2 patch (" + std::to_string(objects) + " objects) playing:", xruns.sinceLastCall());
  engineFigures();

  const int edits = 1000;
  const std::string id = std::to_string(objects);
  const std::string wire = id + ",30," + std::to_string(gain) + ",10";
  const std::string cycle[] = {"_newobbA>+", "_newwire=" + wire, "_delwire=" + wire,
                               "_delobj=" + id};
  auto next = Clock::now();
  for (int k = 0; k < edits; ++k) {
    send(cycle[k % 4]);
    next += kPhase / edits;
    std::this_thread::sleep_until(next);
  }
  waitForReplies();
  report("the patch playing through " + std::to_string(edits) + " edits at 100 per second:",
         xruns.sinceLastCall());
  engineFigures();

  // The same edits as one burst: all sent at once, taken by the engine as fast as it can.
  for (int k = 0; k < edits; ++k)
    send(cycle[k % 4]);
  waitForReplies();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  report("the patch playing through the same edits sent as one burst, and a second after:",
         xruns.sinceLastCall());
  engineFigures();
  engine.askLine("_close");
  engine.finish();
  return 0;
}
