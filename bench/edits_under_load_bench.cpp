// Structural edits while a W2-like patch plays through a JACK dummy server at 64 frames:
// 1000 edits (create, wire, unwire, delete) at 100 per second. Prints the engine's dropouts and
// device xruns from "_xdstats" and the xruns the JACK server itself reported.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/audio/audio_test_support.h"

namespace {

using namespace vek::test;

int countLines(const std::string& text, const std::string& word) {
  int n = 0;
  std::string lower;
  for (char c : text)
    lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = 0; (at = lower.find(word, at)) != std::string::npos; at += word.size())
    ++n;
  return n;
}

}  // namespace

int main() {
  TempDir dir;
  JackServer server(dir, 2, 48000, 64);
  EngineSession engine(dir, server.env());
  std::size_t sent = 0;
  auto send = [&](const std::string& line) {
    engine.send(line);
    ++sent;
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
  engine.waitForReplies(sent);  // every command answered before the first question
  std::string opened = engine.ask("_geterror");
  if (!opened.empty()) {
    std::fprintf(stderr, "the patch did not start: %s\n", opened.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string before = engine.ask("_xdstats");

  const int edits = 1000;
  const std::string id = std::to_string(objects);
  const std::string wire = id + ",30," + std::to_string(gain) + ",10";
  const std::string cycle[] = {"_newobbA>+", "_newwire=" + wire, "_delwire=" + wire,
                               "_delobj=" + id};
  auto next = std::chrono::steady_clock::now();
  for (int k = 0; k < edits; ++k) {
    send(cycle[k % 4]);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  engine.waitForReplies(sent + 2);
  const std::string after = engine.ask("_xdstats");
  engine.send("_close");
  engine.finish();
  const std::string jack =
      readFile(dir.file(server.name() + ".out")) + readFile(dir.file(server.name() + ".err"));
  std::printf("JACK dummy server, 48000 Hz, 64 frames; W2 patch (%d objects)\n", objects);
  std::printf("before the edits: %s\n", before.c_str());
  std::printf("after %d edits at 100 per second: %s\n", edits, after.c_str());
  std::printf("xruns reported by the JACK server: %d\n", countLines(jack, "xrun"));
  return 0;
}
