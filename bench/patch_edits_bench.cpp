// The cost of building and tearing down large patches: per command while a patch loads
// (create and wire under "_loadon"), "_cleanAll" of 10,000 and of 65,533 objects, and one
// "_delobj=" among 20,000 objects. The engine runs with its threads, as in the engine process;
// commands go through the command interpreter in this process, so that the figures are the
// engine's own. The load is also timed over pipes, one request and reply at a time as the
// editor sends them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/command_interpreter.h"
#include "host/object_library.h"
#include "platform/clock.h"
#include "tests/support/engine_process.h"

namespace {

using namespace vek;

// Voices of four objects: a fader setting an oscillator's frequency, the oscillator into a gain,
// the gain into an adder that also takes the previous voice's adder, so the whole patch is one
// signal. Four wires per voice, two of them audio.
std::vector<std::string> voicePatch(int objects) {
  std::vector<std::string> commands;
  for (int id = 0; id + 4 <= objects; id += 4) {
    const std::string fader = std::to_string(id), oscil = std::to_string(id + 1),
                      gain = std::to_string(id + 2), adder = std::to_string(id + 3);
    commands.insert(commands.end(), {"_newobj=fader", "_newobj=oscil", "_newobbA>*", "_newobb?>+",
                                     "_newwire=" + fader + ",40," + oscil + ",20",
                                     "_newwire=" + oscil + ",30," + gain + ",10",
                                     "_newwire=" + gain + ",30," + adder + ",10"});
    if (id > 0) commands.push_back("_newwire=" + std::to_string(id - 1) + ",30," + adder + ",11");
  }
  for (int id = objects / 4 * 4; id < objects; ++id)
    commands.push_back("_newobj=fader");
  return commands;
}

class InProcess {
 public:
  InProcess() : interpreter_(engine_) {}

  // The reply; aborts the benchmark on a refusal, since its figures would mean nothing.
  std::string send(const std::string& request) {
    std::memset(buffer_, 0, sizeof buffer_);
    std::memcpy(buffer_, request.data(), std::min(request.size(), sizeof buffer_ - 1));
    interpreter_.conversate(buffer_);
    if (interpreter_.lastReplyWasError()) {
      std::fprintf(stderr, "refused: %s -> %s\n", request.c_str(), buffer_);
      std::exit(1);
    }
    return buffer_;
  }

  // Milliseconds for the whole list.
  double sendAll(const std::vector<std::string>& requests) {
    const uint64_t t0 = monotonicNs();
    for (const std::string& r : requests)
      send(r);
    return double(monotonicNs() - t0) / 1e6;
  }

  double timed(const std::string& request) { return sendAll({request}); }

  // Loads the patch between "_loadon" and "_loadoff"; the milliseconds of the commands between.
  double load(const std::vector<std::string>& patch, double* loadOffMs = nullptr) {
    send("_loadon");
    const double ms = sendAll(patch);
    const double off = timed("_loadoff");
    if (loadOffMs) *loadOffMs = off;
    return ms;
  }

 private:
  Engine engine_{builtInObjects()};
  CommandInterpreter interpreter_;
  char buffer_[kChannelRecordSize];
};

void loading() {
  const int objects = 10000;
  const std::vector<std::string> patch = voicePatch(objects);
  InProcess engine;
  double loadOff = 0;
  const double ms = engine.load(patch, &loadOff);
  std::printf(
      "load of %d objects (%zu commands, create and wire under \"_loadon\"): %.2f us per command, "
      "%.1f ms in all; \"_loadoff\" (planning the patch) %.2f ms\n",
      objects, patch.size(), ms * 1e3 / double(patch.size()), ms, loadOff);

  test::EngineProcess process;
  process.ask("_loadon");
  const uint64_t t0 = monotonicNs();
  for (const std::string& r : patch)
    process.ask(r);
  const double pipeMs = double(monotonicNs() - t0) / 1e6;
  process.ask("_loadoff");
  const uint64_t t1 = monotonicNs();
  const int rounds = 2000;
  for (int k = 0; k < rounds; ++k)
    process.ask("_geterror");
  const double roundTripUs = double(monotonicNs() - t1) / 1e3 / rounds;
  std::printf(
      "  the same over pipes, one record at a time: %.2f us per command (a \"_geterror\" round "
      "trip alone: %.2f us)\n",
      pipeMs * 1e3 / double(patch.size()), roundTripUs);
}

void clearing() {
  for (int objects : {10000, 65533}) {
    InProcess engine;
    engine.load(voicePatch(objects));
    const double ms = engine.timed("_cleanAll");
    const std::string next = engine.send("_newobj=fader");
    std::printf("\"_cleanAll\" of %d objects: %.2f ms (the next object: \"%s\")\n", objects, ms,
                next.c_str());
  }
}

// Oscillators spread over the patch, each deleted with its two wires, then made and wired again,
// so that every deletion meets a patch of the same size. Outside a load each command plans the
// patch anew; under "_loadon" the deletion alone is timed.
void deleting(bool underLoad) {
  const int objects = 20000;
  InProcess engine;
  engine.load(voicePatch(objects));
  if (underLoad) engine.send("_loadon");
  std::vector<double> ms;
  for (int k = 0; k < 40; ++k) {
    const int id = (k * 997 % (objects / 4)) * 4 + 1;
    const std::string oscil = std::to_string(id);
    ms.push_back(engine.timed("_delobj=" + oscil));
    engine.send("_newobj=oscil");
    engine.send("_newwire=" + std::to_string(id - 1) + ",40," + oscil + ",20");
    engine.send("_newwire=" + oscil + ",30," + std::to_string(id + 1) + ",10");
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "one \"_delobj=\" among %d objects%s: median %.3f ms, worst %.3f ms (%zu deletions)\n",
      objects, underLoad ? " under \"_loadon\" (no planning)" : ", planning included",
      ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures as they come, also into a file
  loading();
  clearing();
  deleting(false);
  deleting(true);
  return 0;
}
