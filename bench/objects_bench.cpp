// The cost of every audio object of the library in nanoseconds per sample: a bank of 64
// instances, each with its own input and output buffers, computed one after the other block by
// block as the engine's schedule calls them, at 64 and at 512 frames. Each figure is the
// fastest of several rounds (the machine may be shared). Objects whose first variant has no
// audio output are stepped with "_UP" to their first one that has; devices are left out, and
// of the objects that take audio and give none only rms is measured.
// Control inputs get 3, 4.5, 6, ... (a table where the input takes one, a 2048-point sine);
// audio inputs a moving value between 100 and 400 or so.
//
//   objects-bench [--steady] [NAME ...]   every audio object, or those named; --steady holds
//                                         each audio input at one value (a frequency from a
//                                         control value, say), as oscili's k-rate frequency
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "engine/failure.h"
#include "host/object_library.h"
#include "tables/table_registry.h"

namespace {

using namespace vek;

constexpr int kBank = 64;
constexpr int kRounds = 5;
constexpr double kSamplesPerRound = 2e6;  // per instance and round, about
constexpr int kMostSteps = 17;

volatile float sink = 0;
bool steady = false;

struct Bank {
  std::vector<std::unique_ptr<PatchObject>> objects;
  std::vector<std::vector<float>> buffers;  // per instance: inputs, then outputs
  std::vector<std::vector<float*>> ins, outs;
  int steps = 0;
};

void conversate(PatchObject& o, const char* command) {
  char text[kObjectTextCapacity];
  std::strcpy(text, command);
  try {
    o.conversate(text);
  } catch (const Failure&) {
  }
}

// Whether control input `port` of the object, stepped `steps` times, takes a table.
bool takesTable(const ObjectRow& row, Engine& engine, int steps, int port) {
  auto o = row.make(ObjectContext{engine, 1, row.name});
  for (int s = 0; s < steps; ++s)
    conversate(*o, "_UP");
  try {
    o->kin(3.5f, port);
  } catch (const Failure& f) {
    return f.text().find("not a table") != std::string::npos;
  }
  return false;
}

// Audio sinks measured besides the objects with audio outputs (the others write files or play).
bool measuredSink(std::string_view name) {
  return name == "rms";
}

// Null when the object has no audio variant or refuses to be set up.
std::unique_ptr<Bank> makeBank(const ObjectRow& row, Engine& engine, float table, int frames) {
  auto bank = std::make_unique<Bank>();
  std::vector<bool> tableInputs;
  for (int k = 0; k < kBank; ++k) {
    std::unique_ptr<PatchObject> o;
    try {
      o = row.make(ObjectContext{engine, ObjectId(k + 1), row.name});
    } catch (const Failure&) {
      return nullptr;
    }
    if (k == 0) {
      const bool sink = measuredSink(row.name) && o->audioInCount > 0;
      while (!sink && o->audioOutCount == 0 && bank->steps < kMostSteps) {
        conversate(*o, "_UP");
        ++bank->steps;
      }
      if (!sink && o->audioOutCount == 0) return nullptr;
      for (int port = 0; port < o->controlInCount; ++port)
        tableInputs.push_back(takesTable(row, engine, bank->steps, port));
    } else {
      for (int s = 0; s < bank->steps; ++s)
        conversate(*o, "_UP");
    }
    if (k > 0 && o->audioOutCount != bank->objects.front()->audioOutCount) return nullptr;
    o->setsamplerate(44100);
    o->setbuffersize(frames);
    for (int port = 0; port < o->controlInCount; ++port) {
      try {
        o->kin(tableInputs[std::size_t(port)] ? table : 3.0f + 1.5f * float(port), port);
      } catch (const Failure&) {
      }
    }
    const int ins = o->audioInCount, outs = o->audioOutCount;
    std::vector<float*> in, out;
    for (int j = 0; j < ins + outs; ++j) {
      std::vector<float> b(static_cast<std::size_t>(frames));
      for (int i = 0; i < frames; ++i)
        b[std::size_t(i)] = 220.0f + 110.0f * float(j) +
                            60.0f * float(std::sin(0.05 * (steady ? k : i + k)));
      bank->buffers.push_back(std::move(b));
    }
    const std::size_t first = bank->buffers.size() - std::size_t(ins + outs);
    for (int j = 0; j < ins; ++j)
      in.push_back(bank->buffers[first + std::size_t(j)].data());
    for (int j = 0; j < outs; ++j)
      out.push_back(bank->buffers[first + std::size_t(ins + j)].data());
    bank->ins.push_back(std::move(in));
    bank->outs.push_back(std::move(out));
    bank->objects.push_back(std::move(o));
  }
  return bank;
}

// The fastest round's nanoseconds per sample and instance; negative when the object threw.
double nsPerSample(Bank& bank, int frames) {
  const int blocks = std::max(1, int(kSamplesPerRound / frames));
  double best = 1e30;
  try {
    for (int r = 0; r <= kRounds; ++r) {  // the first round warms up
      const auto start = std::chrono::steady_clock::now();
      for (int b = 0; b < blocks; ++b)
        for (int k = 0; k < kBank; ++k)
          bank.objects[std::size_t(k)]->process(bank.ins[std::size_t(k)].data(),
                                                bank.outs[std::size_t(k)].data());
      const std::chrono::duration<double, std::nano> took =
          std::chrono::steady_clock::now() - start;
      if (r > 0) best = std::min(best, took.count() / (double(blocks) * frames * kBank));
      if (!bank.outs[0].empty()) sink = sink + bank.outs[0][0][0];
    }
  } catch (const Failure&) {
    return -1;
  }
  return best;
}

// The Csound opcode that does the same job, where one does.
const char* csoundOpcode(std::string_view name) {
  struct Pair {
    std::string_view ours, csound;
  };
  static constexpr Pair kPairs[] = {
      {"oscil", "oscili"},    {"lopass", "butterlp"}, {"hipass", "butterhp"},
      {"bandpass", "butterbp"}, {"bandstop", "butterbr"}, {"comb", "comb"},
      {"allpass", "alpass"},  {"delay", "delay"},     {"aline", "line"},
      {"rms", "rms"},         {"arand", "rand"},
  };
  for (const Pair& p : kPairs)
    if (p.ours == name) return p.csound.data();
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> only(argv + 1, argv + argc);
  if (!only.empty() && only.front() == "--steady") {
    steady = true;
    only.erase(only.begin());
  }
  Engine engine(builtInObjects());
  auto sine = std::make_shared<Table>();
  TableContents contents;
  contents.size = 2048;
  contents.sampleRate = 44100;
  contents.data = std::make_unique<float[]>(2048);
  for (int i = 0; i < 2048; ++i)
    contents.data[std::size_t(i)] = float(std::sin(2 * M_PI * i / 2048));
  sine->install(std::move(contents));
  const TableHandle handle = tableRegistry().add(sine);
  const float table = TableRegistry::asValue(handle);

  std::printf("ns per sample and instance, a bank of %d, fastest of %d rounds\n", kBank, kRounds);
  std::printf("%-16s %6s %10s %10s  %s\n", "object", "_UP", "64 frames", "512 frames",
              "Csound opcode");
  for (const ObjectFamily& family : builtInObjects().families())
    for (const ObjectRow& row : family) {
      if (row.roles & (kDeviceRole | kStreamInputRole | kStreamOutputRole | kStreamExtraRole))
        continue;
      if (!only.empty() && std::find(only.begin(), only.end(), row.name) == only.end()) continue;
      double ns[2] = {-1, -1};
      int steps = 0;
      bool audio = false;
      for (int f = 0; f < 2; ++f) {
        const int frames = f == 0 ? 64 : 512;
        std::unique_ptr<Bank> bank = makeBank(row, engine, table, frames);
        if (!bank) break;
        audio = true;
        steps = bank->steps;
        ns[f] = nsPerSample(*bank, frames);
      }
      if (!audio) continue;
      auto figure = [](double v) {
        char text[16];
        std::snprintf(text, sizeof text, v < 0 ? "threw" : "%.2f", v);
        return std::string(text);
      };
      std::printf("%-16s %6d %10s %10s  %s\n", std::string(row.name).c_str(), steps,
                  figure(ns[0]).c_str(), figure(ns[1]).c_str(), csoundOpcode(row.name));
      std::fflush(stdout);
    }
  tableRegistry().remove(handle);
  return 0;
}
