// Rules every registered object keeps, in every variant "_UP"/"_DWN" reach: it computes the same
// block whether its outputs share the buffers of its inputs or not, and it describes each of its
// ports. An object joins these tests by its registry row alone.
#include "host/object_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_memory.h"
#include "engine/engine.h"
#include "engine/failure.h"
#include "engine/random15.h"
#include "tables/table_registry.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/failure_text.h"

namespace vek::test {
namespace {

constexpr int kBlock = 64;
constexpr int kBlocks = 4;
constexpr int kMostSteps = 17;  // more than any variant table is long

struct ObjectPath {
  const ObjectRow* row;
  std::string step;  // "_UP" or "_DWN"
  int steps;
};

std::string describe(const ObjectPath& path) {
  return std::string(path.row->name) + " after " + std::to_string(path.steps) + " x " + path.step;
}

std::vector<const ObjectRow*> allRows() {
  std::vector<const ObjectRow*> rows;
  for (const ObjectFamily& family : builtInObjects().families())
    for (const ObjectRow& row : family)
      rows.push_back(&row);
  return rows;
}

// Every variant reachable from the start, as the step sequence that reaches it (duplicates of a
// variant at either end of its table are harmless).
std::vector<ObjectPath> allPaths() {
  std::vector<ObjectPath> paths;
  for (const ObjectRow* row : allRows())
    for (const char* step : {"_UP", "_DWN"})
      for (int n = step[1] == 'U' ? 0 : 1; n <= kMostSteps; ++n)
        paths.push_back({row, step, n});
  return paths;
}

class ObjectLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<Table>();
    TableContents contents;
    contents.size = 257;
    contents.sampleRate = 22050;
    contents.data = std::make_unique<float[]>(257);
    for (int i = 0; i < 257; ++i)
      contents.data[std::size_t(i)] = float(std::sin(0.07 * i) + 0.3 * std::cos(0.31 * i));
    t->install(std::move(contents));
    handle_ = tableRegistry().add(t);
  }
  void TearDown() override { tableRegistry().remove(handle_); }

  float table() const { return TableRegistry::asValue(handle_); }

  std::unique_ptr<PatchObject> make(const ObjectPath& path) {
    auto object = path.row->make(ObjectContext{engine_, ObjectId(nextId_++), path.row->name});
    object->setbuffersize(kBlock);
    char text[kObjectTextCapacity];
    for (int i = 0; i < path.steps; ++i) {
      std::strcpy(text, path.step.c_str());
      try {
        object->conversate(text);
      } catch (const Failure&) {
      }
    }
    return object;
  }

  // The paths of allPaths that reach distinct variants (told apart by their ports' counts and
  // descriptions), for the rules that drive every input with many values.
  std::vector<ObjectPath> distinctPaths();

  // Per control input of the path's object, whether it takes a table.
  std::vector<bool> tableInputsOf(const ObjectPath& path, int controlInputs);

  Engine engine_{builtInObjects()};
  int nextId_ = 1;
  TableHandle handle_ = 0;
};

std::vector<ObjectPath> ObjectLibrary::distinctPaths() {
  std::vector<ObjectPath> paths;
  std::set<std::string> seen;
  for (const ObjectPath& path : allPaths()) {
    auto object = make(path);
    std::string signature(path.row->name);
    char text[kObjectTextCapacity];
    const int counts[4] = {object->audioInCount, object->audioOutCount, object->controlInCount,
                           object->controlOutCount};
    for (int kind = 0; kind < 4; ++kind) {
      signature += "|" + std::to_string(counts[kind]);
      for (int index = 0; index < counts[kind]; ++index) {
        object->info(text, kind, index);
        signature += std::string(":") + text;
      }
    }
    if (seen.insert(signature).second) paths.push_back(path);
  }
  return paths;
}

// Control inputs that take tables say so when given a value that is no table.
bool isTableInput(PatchObject& scratch, int port) {
  return failureText([&] { scratch.kin(3.5f, port); }).find("not a table") != std::string::npos;
}

std::vector<bool> ObjectLibrary::tableInputsOf(const ObjectPath& path, int controlInputs) {
  std::vector<bool> inputs;
  for (int port = 0; port < controlInputs; ++port)
    inputs.push_back(isTableInput(*make(path), port));
  return inputs;
}

// Generated inputs that no object ignores: frequencies in the audio range, moving operands.
float inputSample(int input, int block, int i) {
  const int t = block * kBlock + i;
  return 220.0f + 110.0f * float(input) + 60.0f * float(std::sin(0.05 * t * (input + 1)));
}

struct Run {
  std::vector<std::vector<float>> outputs;  // per output, all blocks
};

// One audio input held at one value (`input`, none when -1): as samples, or, with `marked`, by
// its mark with samples that are garbage, inside a call's marks as the engine makes them; with
// `markOnly`, the object may leave a block it marks unwritten, which then counts as its mark's
// value throughout.
struct ConstantInput {
  static constexpr float kValue = 330.0f;
  int input = -1;
  bool marked = false;
  bool markOnly = false;
};

// Sets the object up (a table for table inputs, a value for the others), then computes the
// blocks, in place (output k in the buffer of input k) or with every buffer apart.
void setUp(PatchObject& object, const std::vector<bool>& tableInputs, float table) {
  for (int port = 0; port < object.controlInCount; ++port) {
    try {
      object.kin(tableInputs[std::size_t(port)] ? table : 3.0f + 1.5f * float(port), port);
    } catch (const Failure&) {
    }
  }
}

Run computeBlocks(PatchObject& object, bool inPlace, const ConstantInput& constant = {});

Run runBlocks(PatchObject& object, const std::vector<bool>& tableInputs, float table, bool inPlace,
              const ConstantInput& constant = {}) {
  // Noise objects draw from the process-wide random source: both runs start from one state.
  sharedRandom().seed(20240601);
  setUp(object, tableInputs, table);
  return computeBlocks(object, inPlace, constant);
}

Run computeBlocks(PatchObject& object, bool inPlace, const ConstantInput& constant) {
  const int ins = object.audioInCount, outs = object.audioOutCount;
  Run run;
  run.outputs.assign(std::size_t(outs), {});
  for (int b = 0; b < kBlocks; ++b) {
    std::vector<std::vector<float>> in(static_cast<std::size_t>(ins), std::vector<float>(kBlock));
    std::vector<std::vector<float>> out(static_cast<std::size_t>(outs),
                                        std::vector<float>(std::size_t(kBlock), -777.0f));
    for (int k = 0; k < ins; ++k)
      for (int i = 0; i < kBlock; ++i)
        in[std::size_t(k)][std::size_t(i)] = k != constant.input ? inputSample(k, b, i)
                                             : constant.marked   ? -1e30f * float(i % 3)
                                                                 : ConstantInput::kValue;
    ConstantOutputs source;
    source.mask = 1;
    source.value[0] = ConstantInput::kValue;
    BlockMarks marks;
    marks.markOnly = constant.markOnly ? uint16_t(~0u) : 0;
    if (constant.marked && constant.input >= 0) marks.from[constant.input] = &source;
    auto* kit = dynamic_cast<ObjectBase*>(&object);
    std::vector<float*> inPtr, outPtr;
    for (auto& v : in)
      inPtr.push_back(v.data());
    for (int k = 0; k < outs; ++k)
      outPtr.push_back(inPlace && k < ins ? in[std::size_t(k)].data() : out[std::size_t(k)].data());
    inPtr.resize(10, nullptr);
    outPtr.resize(14, nullptr);
    if (constant.marked) kit->enterCall(&marks);
    object.process(inPtr.data(), outPtr.data());
    if (constant.marked) kit->enterCall(nullptr);
    for (int k = 0; k < outs; ++k) {
      float* samples = outPtr[std::size_t(k)];
      if (marks.out.mask >> k & 1) {
        // A marked block holds its mark's value, written or not.
        if (!constant.markOnly)
          for (int i = 0; i < kBlock; ++i)
            EXPECT_EQ(std::memcmp(&samples[i], &marks.out.value[k], sizeof(float)), 0)
                << "output " << k << " is marked " << marks.out.value[k] << " but holds "
                << samples[i] << " at " << i;
        std::fill_n(samples, kBlock, marks.out.value[k]);
      }
      run.outputs[std::size_t(k)].insert(run.outputs[std::size_t(k)].end(), samples,
                                         samples + kBlock);
    }
  }
  return run;
}

bool sameBits(const Run& a, const Run& b) {
  if (a.outputs.size() != b.outputs.size()) return false;
  for (std::size_t k = 0; k < a.outputs.size(); ++k)
    if (std::memcmp(a.outputs[k].data(), b.outputs[k].data(), a.outputs[k].size() * sizeof(float)))
      return false;
  return true;
}

// Device objects move their blocks to and from a sound device or a callback stream, not to
// their output buffers: their blocks are tested with the devices (tests/audio).
bool movesSamplesToADevice(const ObjectRow& row) {
  return row.roles & (kDeviceRole | kStreamInputRole | kStreamOutputRole | kStreamExtraRole);
}

TEST_F(ObjectLibrary, EveryAudioVariantComputesTheSameInPlaceAsApart) {
  int compared = 0;
  for (const ObjectPath& path : allPaths()) {
    if (movesSamplesToADevice(*path.row)) continue;
    auto probe = make(path);
    if (probe->audioOutCount == 0 || probe->audioInCount == 0) continue;
    SCOPED_TRACE(describe(path));
    const std::vector<bool> tableInputs = tableInputsOf(path, probe->controlInCount);
    // Objects seeded from the calendar clock may see two seconds between the two objects:
    // a second attempt then starts both within one.
    bool same = false;
    for (int attempt = 0; attempt < 2 && !same; ++attempt) {
      auto apart = make(path);
      auto inPlace = make(path);
      same = sameBits(runBlocks(*apart, tableInputs, table(), false),
                      runBlocks(*inPlace, tableInputs, table(), true));
    }
    EXPECT_TRUE(same) << "in place, the object reads an input sample after writing over it";
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

// An object that says it computes alone (ObjectBase::computesAlone) touches nothing but its own
// state and buffers while it computes, and tables only to read them, so that the block threads
// may run it beside any other call. Copies computing their blocks at the same time on threads
// of their own compute what one computes by itself (under the thread sanitizer, a write that
// the copies share is a race it reports; a shared random source gives other draws).
TEST_F(ObjectLibrary, EveryObjectThatComputesAloneComputesTheSameBesideItsCopies) {
  constexpr int kCopies = 4;
  int compared = 0;
  for (const ObjectPath& path : distinctPaths()) {
    if (movesSamplesToADevice(*path.row)) continue;
    auto probe = make(path);
    const auto* kit = dynamic_cast<const ObjectBase*>(probe.get());
    if (!kit || !kit->computesAlone() || probe->audioOutCount == 0) continue;
    SCOPED_TRACE(describe(path));
    const std::vector<bool> tableInputs = tableInputsOf(path, probe->controlInCount);
    const test::Run alone = runBlocks(*make(path), tableInputs, table(), false);
    sharedRandom().seed(20240601);
    std::vector<std::unique_ptr<PatchObject>> copies;
    for (int c = 0; c < kCopies; ++c) {
      copies.push_back(make(path));
      setUp(*copies.back(), tableInputs, table());
    }
    std::vector<test::Run> runs(kCopies);
    {
      std::vector<std::jthread> threads;
      for (int c = 0; c < kCopies; ++c)
        threads.emplace_back(
            [&, c] { runs[std::size_t(c)] = computeBlocks(*copies[std::size_t(c)], false); });
    }
    for (const test::Run& run : runs)
      EXPECT_TRUE(sameBits(run, alone));
    ++compared;
  }
  // Oscillators, filters, operators, envelopes, delays: many variants.
  EXPECT_GT(compared, 40);
}

// An input an object takes marks on is read from its mark alone: with garbage for samples it
// computes what it computes from the same value as samples, and every block it marks holds
// its mark's value.
TEST_F(ObjectLibrary, EveryInputThatTakesMarksComputesFromTheMarkAlone) {
  int compared = 0;
  for (const ObjectPath& path : allPaths()) {
    if (movesSamplesToADevice(*path.row)) continue;
    auto probe = make(path);
    auto* kit = dynamic_cast<ObjectBase*>(probe.get());
    if (!kit) continue;
    const std::vector<bool> tableInputs = tableInputsOf(path, probe->controlInCount);
    for (int input = 0; input < probe->audioInCount; ++input) {
      if (!kit->takesMarks(input)) continue;
      SCOPED_TRACE(describe(path) + ", input " + std::to_string(input));
      auto plain = make(path), marked = make(path), unwritten = make(path);
      const test::Run expected = runBlocks(*plain, tableInputs, table(), false, {input});
      EXPECT_TRUE(sameBits(expected,
                           runBlocks(*marked, tableInputs, table(), false, {input, true, false})));
      EXPECT_TRUE(sameBits(
          expected, runBlocks(*unwritten, tableInputs, table(), false, {input, true, true})));
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

// Every block an object marks holds its mark's value, written, or left unwritten where every
// reader takes the mark.
TEST_F(ObjectLibrary, EveryMarkedBlockHoldsItsMarksValue) {
  int compared = 0;
  for (const ObjectPath& path : allPaths()) {
    if (movesSamplesToADevice(*path.row)) continue;
    auto probe = make(path);
    if (probe->audioOutCount == 0 || !dynamic_cast<ObjectBase*>(probe.get())) continue;
    SCOPED_TRACE(describe(path));
    const std::vector<bool> tableInputs = tableInputsOf(path, probe->controlInCount);
    bool same = false;
    // Objects seeded from the calendar clock may see two seconds between the objects.
    for (int attempt = 0; attempt < 2 && !same; ++attempt) {
      auto plain = make(path), written = make(path), unwritten = make(path);
      const test::Run expected = runBlocks(*plain, tableInputs, table(), false);
      same =
          sameBits(expected, runBlocks(*written, tableInputs, table(), false, {-1, true, false})) &&
          sameBits(expected, runBlocks(*unwritten, tableInputs, table(), false, {-1, true, true}));
    }
    EXPECT_TRUE(same);
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

// Scratch buffers for one block of any object, with inputs that hold a moving signal.
struct BlockBuffers {
  BlockBuffers() : samples(24, std::vector<float>(kBlock)) {
    for (int k = 0; k < 24; ++k)
      for (int i = 0; i < kBlock; ++i)
        samples[std::size_t(k)][std::size_t(i)] = 0.25f + 0.1f * float(std::sin(0.3 * (i + k)));
    for (int k = 0; k < 10; ++k)
      in.push_back(samples[std::size_t(k)].data());
    for (int k = 0; k < 14; ++k)
      out.push_back(samples[std::size_t(10 + k)].data());
  }
  std::vector<std::vector<float>> samples;
  std::vector<float*> in, out;
};

bool computesBlocks(PatchObject& object) {
  return object.audioInCount > 0 || object.audioOutCount > 0 || object.isAudioSource();
}

// The audio thread never touches the heap: from the first block on, a block of any object in any
// variant makes no heap call.
TEST_F(ObjectLibrary, NoBlockTouchesTheHeap) {
  int checked = 0;
  for (const ObjectPath& path : allPaths()) {
    if (movesSamplesToADevice(*path.row)) continue;
    auto object = make(path);
    if (!computesBlocks(*object)) continue;
    SCOPED_TRACE(describe(path));
    const std::vector<bool> tableInputs = tableInputsOf(path, object->controlInCount);
    for (int port = 0; port < object->controlInCount; ++port) {
      try {
        object->kin(tableInputs[std::size_t(port)] ? table() : 3.0f + 1.5f * float(port), port);
      } catch (const Failure&) {
      }
    }
    BlockBuffers buffers;
    AudioThreadScope audio;
    AllocationCounter heap;
    for (int b = 0; b < kBlocks; ++b)
      object->process(buffers.in.data(), buffers.out.data());
    EXPECT_EQ(heap.count(), 0u);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Values a control input may get from inside a block: rising times in seconds and sizes in
// samples (as a kline through audioControl sends them), counts, fractions, negative values,
// huge ones, NaN and the infinities, and draws of a generator over many magnitudes.
std::vector<float> generatedControlValues(uint32_t seed) {
  std::vector<float> values = {0.0f,  1.0f,   2.0f,    3.0f,    0.5f,  -1.0f, -3.5f, 7.0f,
                               16.0f, 63.9f,  64.0f,   100.0f,  127.0f, 1000.0f, 4096.0f,
                               44100.0f,      1e5f,    1e6f,    3e7f,  1e30f, -1e30f,
                               std::nanf(""), INFINITY, -INFINITY};
  for (float t = 0.001f; t < 70.0f; t *= 1.21f)
    values.push_back(t);
  for (float n = 2.0f; n < 5e6f; n *= 1.9f)
    values.push_back(std::round(n));
  Random15 random;
  random.seed(seed);
  for (int k = 0; k < 48; ++k) {
    const float magnitude = std::pow(10.0f, float(random.next() % 9) - 3.0f);
    const float value = magnitude * float(random.next()) / 32767.0f;
    values.push_back(random.next() % 4 == 0 ? -value : value);
  }
  return values;
}

// kin and kout may run on the audio thread (a value sent from inside a block is delivered
// there): every input of every object variant, driven with generated values while the object is
// held by the audio thread, makes no heap call, nor do its outputs and blocks, before and after
// the memory it asked for is prepared off the audio thread. Values the object refuses count too:
// on the audio thread a refusal keeps its text without a throw (engine/failure.h). Objects
// whose inputs start file, device or network work (kOffAudioInputsRole) are left out: the engine
// delivers their values on the control thread (tests/engine/audio_control_test.cpp).
TEST_F(ObjectLibrary, NoControlValueOnTheAudioThreadTouchesTheHeap) {
  int checked = 0, refusals = 0;
  for (const ObjectPath& path : distinctPaths()) {
    if (movesSamplesToADevice(*path.row) || (path.row->roles & kOffAudioInputsRole)) continue;
    auto object = make(path);
    if (object->controlInCount == 0) continue;
    SCOPED_TRACE(describe(path));
    const std::vector<bool> tableInputs = tableInputsOf(path, object->controlInCount);
    const bool blocks = computesBlocks(*object);
    BlockBuffers buffers;
    const auto block = [&] {
      if (blocks) object->process(buffers.in.data(), buffers.out.data());
    };
    block();
    int heapCalls = 0;
    std::string first;
    const auto note = [&](const char* what, int port, float value, std::size_t calls) {
      if (heapCalls++ == 0)
        first = std::string(what) + " " + std::to_string(port) + " after " +
                std::to_string(value) + ": " + std::to_string(calls) + " heap calls";
    };
    const auto checked_call = [&](AllocationCounter& heap, const char* what, int port, float value,
                                  const auto& call) {
      const std::size_t before = heap.count();
      try {
        call();
      } catch (const Failure& failure) {
        if (heapCalls++ == 0)
          first = std::string(what) + " " + std::to_string(port) + " after " +
                  std::to_string(value) + " refused by a throw: " + failure.text();
        return;
      }
      if (const char* refusal = takeAudioRefusal()) {
        ++refusals;
        if (!*refusal) note("refusal without a text at", port, value, 0);
      }
      if (heap.count() != before) note(what, port, value, heap.count() - before);
    };
    const auto drive = [&](uint32_t seed) {
      AudioThreadScope audio;
      AllocationCounter heap;
      for (int port = 0; port < object->controlInCount; ++port) {
        std::vector<float> values = generatedControlValues(seed + uint32_t(port));
        if (tableInputs[std::size_t(port)]) values = {table(), 0.0f, table()};
        for (std::size_t k = 0; k < values.size(); ++k) {
          const float v = values[k];
          bool hot = false;
          checked_call(heap, "input", port, v, [&] { hot = object->kin(v, port); });
          for (int o = 0; hot && o < object->controlOutCount; ++o) {
            float out = 0;
            checked_call(heap, "output", o, v, [&] { object->kout(&out, o); });
          }
          if (k % 8 == 7) checked_call(heap, "block after input", port, v, block);
        }
        checked_call(heap, "block after input", port, 0.0f, block);
      }
    };
    drive(7);
    // What was asked for is prepared off the audio thread, then taken inside the next blocks.
    audioMemory().serve();
    {
      AudioThreadScope audio;
      AllocationCounter heap;
      for (int b = 0; b < kBlocks; ++b)
        checked_call(heap, "block after serving", b, 0.0f, block);
    }
    drive(1009);
    audioMemory().serve();
    EXPECT_EQ(heapCalls, 0) << first;
    ++checked;
  }
  EXPECT_GT(checked, 0);
  EXPECT_GT(refusals, 0);
}

TEST_F(ObjectLibrary, EveryPortOfEveryVariantIsDescribed) {
  for (const ObjectPath& path : allPaths()) {
    SCOPED_TRACE(describe(path));
    auto object = make(path);
    const int counts[4] = {object->audioInCount, object->audioOutCount, object->controlInCount,
                           object->controlOutCount};
    char text[kObjectTextCapacity];
    for (int kind = 0; kind < 4; ++kind) {
      for (int index = 0; index < counts[kind]; ++index) {
        object->info(text, kind, index);
        EXPECT_GT(std::strlen(text), 0u) << "kind " << kind << " port " << index;
      }
    }
    object->help(text);
    EXPECT_GT(std::strlen(text), 0u) << "help";
    EXPECT_LT(std::strlen(text), kChannelRecordSize) << "help";
  }
}

}  // namespace
}  // namespace vek::test
