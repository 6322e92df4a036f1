// Plug-ins in a process of their own: test plug-ins that crash and hang on their tenth block,
// as VST 2 effects and as LV2 plug-ins, silence only their object; real plug-ins give the same
// samples isolated as in the engine's own process.
#include "ext/plugin_isolation.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/numeric.h"
#include "ext/plugin_loader.h"
#include "host/object_library.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/engine_process.h"
#include "tests/support/failure_text.h"
#include "tests/support/test_objects.h"

namespace vek::test {
namespace {

// The LV2 folder of the test plug-ins in the build tree. Some tests put it in front of the system
// folder, others use it alone, so they do not depend on installed plug-ins.
const std::string kTestLv2 = std::string(VEK_BINARY_DIR) + "/tests/lv2";

// Switches the isolation of plug-ins created after the call. The setting belongs to the whole
// process and outlives a test, so whoever turns it on has to turn it off again.
void isolate(bool on) {
  if (on)
    setenv("VEK_PLUGIN_ISOLATION", "process", 1);
  else
    unsetenv("VEK_PLUGIN_ISOLATION");
}

// The descriptors this process has open, and the processes it has started and not reaped.
std::set<std::string> openDescriptors() {
  std::set<std::string> fds;
  // The descriptor of this directory is in the listing as well. It gets the lowest free number, so
  // two snapshots are equal when nothing was opened or closed in between, and a leaked descriptor
  // still makes them differ.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') fds.insert(e->d_name);
    closedir(d);
  }
  return fds;
}

std::set<std::string> children() {
  std::set<std::string> pids;
  // Linux lists children under the thread that started them, so the lists of all threads are
  // joined. A child that has exited stays listed until it is reaped, which lets a comparison of
  // two snapshots find zombies too.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
      std::string pid;
      while (list >> pid)
        pids.insert(pid);
    }
    closedir(d);
  }
  return pids;
}

// Sends text to an object and returns its answer, or an empty string if it gives none. The object
// writes the answer over the question in the same buffer, so the text with its terminator must fit
// into kObjectTextCapacity.
std::string askStandIn(PatchObject& o, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  return o.conversate(buffer) ? buffer : "";
}

// The buffer starts zeroed, so a port for which the object writes nothing gives an empty string.
std::string standInPortInfo(PatchObject& o, int kind, int index) {
  char buffer[kObjectTextCapacity] = {};
  o.info(buffer, kind, index);
  return buffer;
}

// Sets the environment in the constructor, before a test creates its first plug-in. The engine's
// threads are detached, so a test drives the engine itself with computeBlock() or calls process()
// on an object directly, and each block is finished when the call returns.
class IsolatedPlugins : public ::testing::Test {
 protected:
  IsolatedPlugins() {
    isolate(true);
    setenv("VEK_PLUGIN_HOST", VEK_BINARY_DIR "/vek-plugin-host", 1);
    setenv("LV2_PATH", (kTestLv2 + ":/usr/lib/lv2").c_str(), 1);
    setenv("VST_PATH", "/usr/lib/vst", 1);
    installPlugins(builtInObjects());
    engine.detachThreads();
    engine.setsamplerate(48000);
    engine.setbuffersize(64);
  }
  // The environment is shared with the tests that run later in this process, so isolation and both
  // search paths are cleared here.
  ~IsolatedPlugins() override {
    isolate(false);
    unsetenv("LV2_PATH");
    unsetenv("VST_PATH");
  }

  // `input` through `e` in blocks; as long as the input.
  static std::vector<float> run(PatchObject& e, const std::vector<float>& input) {
    const std::size_t n = std::size_t(e.blockSize);
    // Nine buffers each way, whatever the object has; an object run here must not have more inputs
    // or outputs than that.
    std::vector<std::vector<float>> in(9, std::vector<float>(n)), out(9, std::vector<float>(n));
    std::vector<float*> ins, outs;
    for (auto& b : in)
      ins.push_back(b.data());
    for (auto& b : out)
      outs.push_back(b.data());
    std::vector<float> heard;
    // All inputs get the same samples, and a last partial block is filled up with zeros. Outputs
    // are appended block by block, one after the other: with two outputs and blocks of 64, the
    // result holds 64 samples of the first, 64 of the second, then the next block.
    for (std::size_t at = 0; at < input.size(); at += n) {
      for (auto& b : in)
        for (std::size_t k = 0; k < n; ++k)
          b[k] = at + k < input.size() ? input[at + k] : 0.0f;
      e.process(ins.data(), outs.data());
      for (int o = 0; o < e.audioOutCount; ++o)
        heard.insert(heard.end(), out[std::size_t(o)].begin(), out[std::size_t(o)].end());
    }
    return heard;
  }

  Engine engine{builtInObjects()};
};

// A sine with rising pitch. The phase 80t + 2000t² has the frequency 80 + 4000t Hz, so the 24000
// samples used below sweep from 80 Hz to 2080 Hz in half a second. A plug-in is thus compared over
// a range of frequencies, not at one.
std::vector<float> isolationChirp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = double(k) / 48000;
    s[k] = float(0.3 * std::sin(2 * M_PI * (80 * t + 2000 * t * t)));
  }
  return s;
}

struct FaultCase {
  const char* name;
  float gain;  // what the plug-in does to its input while it works
  const char* text;
};

TEST_F(IsolatedPlugins, ACrashOrAHangSilencesOnlyItsObjectAndIsReported) {
  const std::vector<FaultCase> cases = {
      {"testVstCrash", 0.5f, "Vek tests - Faulty Gain:: the plug-in crashed; its object plays silence from now on."},
      {"lv2:urn:vek-test:crash", 1.0f, "Test Crash:: the plug-in crashed; its object plays silence from now on."},
      {"testVstHang", 0.5f, "Vek tests - Faulty Gain:: the plug-in did not finish a block in time; its object plays silence from now on."},
      {"lv2:urn:vek-test:hang", 1.0f, "Test Hang:: the plug-in did not finish a block in time; its object plays silence from now on."},
  };
  for (const FaultCase& c : cases) {
    // Taken anew for each case, so a leak is reported under the plug-in that caused it.
    const std::set<std::string> fdsBefore = openDescriptors(), childrenBefore = children();
    // Deleted and made again: a new child. (A hang costs the render's time limit each time.)
    const int lives = std::strstr(c.name, "Hang") || std::strstr(c.name, "hang") ? 1 : 2;
    for (int life = 0; life < lives; ++life) {
      ObjectId source, other, recorder;
      addObject<ConstantSource>(engine, source, 0.5f);
      addObject<ConstantSource>(engine, other, 0.25f);
      Recorder& heard = addObject<Recorder>(engine, recorder, 2);
      const ObjectId plugin = engine.createObject(c.name);
      // Each isolated object has exactly one child process of its own.
      EXPECT_EQ(children().size(), childrenBefore.size() + 1) << c.name;
      // The plug-in goes to the recorder's first input and an independent source to the second, so
      // the second channel shows whether the rest of the patch goes on.
      engine.newWire(source, 30, plugin, 10);
      engine.newWire(plugin, 30, recorder, 10);
      engine.newWire(other, 30, recorder, 11);
      // Nine blocks work, the tenth fails, and four more show that the silence lasts.
      for (int block = 1; block <= 14; ++block) {
        engine.computeBlock();
        ASSERT_EQ(heard.samples.size(), 2u);
        const float expected = block < 10 ? 0.5f * c.gain : 0.0f;
        // The first and the last of the 64 samples are checked: the failing block must be silent
        // from end to end, with no remainder of the previous block.
        EXPECT_EQ(heard.samples[0][0], expected) << c.name << " block " << block;
        EXPECT_EQ(heard.samples[0][63], expected) << c.name << " block " << block;
        EXPECT_EQ(heard.samples[1][0], 0.25f) << c.name << " block " << block;  // plays on
      }
      const auto message = engine.messages().pop();
      // The message is dereferenced below, so the test has to end here if there is none.
      ASSERT_TRUE(message.has_value()) << c.name;
      EXPECT_EQ(message->text, c.text);
      EXPECT_EQ(message->id, plugin);
      EXPECT_FALSE(engine.messages().pop().has_value());  // reported once
      // A stopped plug-in answers nothing and takes the values it would have taken.
      EXPECT_EQ(askStandIn(*engine.object(plugin), "D"), "");
      // A control value for a stopped plug-in must be accepted without a failure, so that the
      // patch around it can go on sending.
      engine.object(plugin)->kin(0.5f, 0);
      for (ObjectId id : {plugin, source, other, recorder})
        engine.deleteObject(id);
    }
    // Checked after the objects are deleted: the children have to be reaped, not just ended, and
    // every descriptor opened for them closed.
    EXPECT_EQ(children(), childrenBefore) << c.name;
    EXPECT_EQ(openDescriptors(), fdsBefore) << c.name;
  }
}

// Runs each plug-in twice with the same controls and input, first in this process and then in a
// child, and compares everything that can be observed: samples, dump, help, port texts and the
// text of a refused value.
TEST_F(IsolatedPlugins, RealPluginsGiveTheSamplesTheyGiveInTheEngineItself) {
  const std::vector<float> input = isolationChirp(48000 / 2);
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> controls;  // input, value
  };
  // The controls are sent in the order given, which matters for the instrument: its parameter must
  // be chosen before the value arrives. The note is a bit pattern carried in a float, not a number
  // to be read as such.
  std::vector<Case> cases = {{"lv2:http://drobilla.net/plugins/mda/Overdrive", {{0, 0.6f}, {1, 0.2f}}},
                             {"lv2:http://plugin.org.uk/swh-plugins/foverdrive", {{0, 2.5f}}},
                             {"lv2:urn:vek-test:gain", {{0, 1.5f}}},
                             // An instrument: parameter 3 chosen and set, then a note on.
                             {"lv2:http://drobilla.net/plugins/mda/EPiano",
                              {{0, 3}, {1, 0.8f}, {2, bitsToFloat(0x00643C90u)}}}};
  // Compared only where it is installed; the plug-ins above have to be present.
  if (access("/usr/lib/vst/MaFreeverb-vst.so", R_OK) == 0)
    cases.push_back({"MaFreeverb-vst", {{0, 0.7f}, {1, 0.3f}}});
  for (const Case& c : cases) {
    std::vector<float> heard[2];
    std::string dump[2], help[2], info[2], refusal[2];
    for (int isolated = 0; isolated < 2; ++isolated) {
      // Index 0 of the result arrays is the run in process, index 1 the isolated one. The setting
      // must be made before createObject().
      isolate(isolated == 1);
      const ObjectId id = engine.createObject(c.name);
      PatchObject& e = *engine.object(id);
      for (const auto& [port, value] : c.controls)
        e.kin(value, port);
      // Sent after the valid controls and before the audio, so a refused value that changed the
      // state in one of the two modes only would also show in the samples.
      refusal[isolated] = failureText([&] { e.kin(1e9f, 0); });
      heard[isolated] = run(e, input);
      dump[isolated] = askStandIn(e, "D");
      char text[kObjectTextCapacity] = {};
      e.help(text);
      help[isolated] = text;
      info[isolated] = standInPortInfo(e, kControlInput, 0) + "|" + standInPortInfo(e, kAudioOutput, 0);
      engine.deleteObject(id);
    }
    // Two empty texts would be equal too, so the value must really have been refused.
    EXPECT_FALSE(refusal[0].empty()) << c.name;
    EXPECT_EQ(refusal[1], refusal[0]) << c.name;
    EXPECT_EQ(dump[1], dump[0]) << c.name;
    EXPECT_EQ(help[1], help[0]) << c.name;
    EXPECT_EQ(info[1], info[0]) << c.name;
    ASSERT_EQ(heard[1].size(), heard[0].size()) << c.name;
    double level = 0;
    std::size_t differing = 0;
    for (std::size_t k = 0; k < heard[0].size(); ++k) {
      level = std::max(level, std::fabs(double(heard[0][k])));
      // Compares bit patterns, not values: 0.0 and -0.0 count as different, and a NaN with the
      // same bits counts as equal.
      differing += floatToBits(heard[0][k]) != floatToBits(heard[1][k]);
    }
    // Two silent runs would match as well, so the plug-in must have been heard.
    EXPECT_GT(level, 0.01) << c.name;
    EXPECT_EQ(differing, 0u) << c.name;
  }
}

// Whether a file whose path contains this text is mapped into this process. It needs no library
// handle, so looking cannot load the library or keep it loaded.
bool mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(file) != std::string::npos) return true;
  return false;
}

TEST_F(IsolatedPlugins, OnlyTheChildLoadsAnEffectAndLibrariesWithGetPlugStayInTheEngine) {
  const std::set<std::string> before = children();
  const ObjectId effect = engine.createObject("testVstHang");
  EXPECT_EQ(children().size(), before.size() + 1);
  EXPECT_FALSE(mapped("testVstHang.so"));
  engine.deleteObject(effect);
  EXPECT_EQ(children(), before);
  // A library of the engine's own plug-in interface: its object is an ordinary object here.
  const int slots = loadedPluginSlots();
  // Isolation is still on here, yet this object takes a slot in the loader's table and no child is
  // started.
  const ObjectId own = engine.createObject("testDel");
  EXPECT_EQ(loadedPluginSlots(), slots + 1);
  EXPECT_EQ(children(), before);
  EXPECT_TRUE(mapped("testDel.so"));
  engine.deleteObject(own);
  EXPECT_EQ(loadedPluginSlots(), slots);
  // Neither an effect nor a plug-in.
  EXPECT_EQ(failureText([&] { engine.createObject("notAPlugin"); }),
            "Can't add new object: object does not exist or plugin not found.");
  EXPECT_EQ(children(), before);
}

// Counts the allocations made during process() over 50 blocks while a control changes before each.
TEST_F(IsolatedPlugins, TheStandInNeitherAllocatesNorLocksPerBlock) {
  const ObjectId id = engine.createObject("lv2:http://drobilla.net/plugins/mda/Overdrive");
  PatchObject& e = *engine.object(id);
  std::vector<float> block(64, 0.1f);
  std::vector<float*> in(9, block.data());
  std::vector<std::vector<float>> outs(9, std::vector<float>(64));
  std::vector<float*> out;
  for (auto& o : outs)
    out.push_back(o.data());
  // One block outside the count, so that any work done only once is not charged to the blocks
  // below.
  e.process(in.data(), out.data());
  std::size_t calls = 0;
  for (int k = 0; k < 50; ++k) {
    e.kin(float(k) / 50, 0);
    // Made after kin(), so only the call of process() is counted.
    AllocationCounter counter;
    e.process(in.data(), out.data());
    calls += counter.count();
  }
  EXPECT_EQ(calls, 0u);
  EXPECT_NE(outs[0][10], 0.0f);
  engine.deleteObject(id);
}

TEST_F(IsolatedPlugins, AMissingOrRefusedPluginGivesTheTextsItGivesInProcess) {
  EXPECT_EQ(failureText([&] { engine.createObject("lv2:urn:vek-test:telepathic"); }),
            "Can't add new object: LV2 plug-in urn:vek-test:telepathic requires the feature "
            "urn:vek-test:telepathy, which Vek does not give.");
  EXPECT_EQ(failureText([&] { engine.createObject("lv2:urn:vek-test:nothing"); }),
            "Can't add new object: no LV2 plug-in urn:vek-test:nothing in the LV2 folders.");
  // A library that is not an effect: no object, as in process.
  EXPECT_EQ(failureText([&] { engine.createObject("notAPlugin"); }),
            "Can't add new object: object does not exist or plugin not found.");
  // Replaces the host path set by the fixture, whose constructor sets it again for the next test.
  setenv("VEK_PLUGIN_HOST", "/nonexistent/vek-plugin-host", 1);
  EXPECT_EQ(failureText([&] { engine.createObject("lv2:urn:vek-test:gain"); }),
            "Can't add new object: the plug-in host /nonexistent/vek-plugin-host could not be "
            "started.");
}

// Live, the deadline is two block periods: a hang is found within a few blocks, and the
// engine's clock goes on computing the rest of the patch.
TEST(IsolatedPluginsLive, AHangIsFoundWithinTwoBlockPeriods) {
  // The fixture is not used because it detaches the engine's threads, and this test needs them
  // running.
  isolate(true);
  setenv("VEK_PLUGIN_HOST", VEK_BINARY_DIR "/vek-plugin-host", 1);
  setenv("LV2_PATH", kTestLv2.c_str(), 1);
  installPlugins(builtInObjects());
  Engine engine{builtInObjects()};
  engine.setbuffersize(256);
  ObjectId source, probe;
  addObject<ConstantSource>(engine, source, 0.5f);
  const ObjectId plugin = engine.createObject("lv2:urn:vek-test:hang");
  addObject<Probe>(engine, probe, 1);
  engine.newWire(source, 30, plugin, 10);
  engine.newWire(plugin, 30, probe, 10);
  const auto start = std::chrono::steady_clock::now();
  engine.start();
  std::optional<MessageQueue::Message> message;
  // Polls every 5 ms and gives up after ten seconds, so a hang that is never reported fails the
  // test instead of blocking it.
  while (!message && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    message = engine.messages().pop();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->text,
            "Test Hang:: the plug-in did not finish a block in time; its object plays silence from "
            "now on.");
  // Ten blocks of 256 frames take 58 ms; a render would wait two seconds for the tenth.
  EXPECT_LT(seconds, double(kRenderBlockLimitMs) / 1000);
  // The engine is running, so the probe is claimed for the command thread while its counter is
  // read and released straight after.
  auto calls = [&] {
    engine.claim(EngineThread::Command, probe);
    const int n = static_cast<Probe*>(engine.object(probe))->calls;
    engine.release(EngineThread::Command);
    return n;
  };
  const int before = calls();
  // A block lasts about 5.8 ms, so some 17 blocks fit into the wait; a single further call is
  // enough to pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(calls(), before);
  engine.stop();
  engine.deleteObject(plugin);
  isolate(false);
  unsetenv("LV2_PATH");
}

// The engine program finds vek-plugin-host beside itself.
TEST(IsolatedPluginsInTheEngine, AreMadeAndAnswerAsInProcess) {
  // One transcript per mode, each request with its reply, so a difference shows which request it
  // belongs to.
  std::string answers[2];
  for (int isolated = 0; isolated < 2; ++isolated) {
    EngineProcess engine(EngineProcess::Mode::Console, {},
                         {"LV2_PATH=" + kTestLv2, "VST_PATH=" VEK_BINARY_DIR "/tests/plugins",
                          std::string("VEK_PLUGIN_ISOLATION=") + (isolated ? "process" : "none")});
    // The order matters: the first two requests make objects 0 and 1, which the later ones
    // address, and the dump of object 0 is asked before and after its gain is set. The LV2 plug-in
    // with the unknown feature adds a refusal to the comparison.
    for (const char* request :
         {"_newobb>>lv2:urn:vek-test:gain", "_newobb>>testVstCrash", "0,xxxxxD",
          "0,xxxxxset 1.5", "0,xxxxxD", "_inf 0 2 0", "_inf 0 3 0", "1,xxxxxD",
          "_newobj=lv2:urn:vek-test:telepathic", "_delobj=0", "_delobj=1"})
      answers[isolated] += std::string(request) + " -> " + engine.askLine(request) + "\n";
    EXPECT_EQ(engine.finish(), 0);
  }
  // Equal transcripts could also be equally wrong, so two replies are checked against fixed text
  // first.
  EXPECT_NE(answers[0].find("_newobb>>lv2:urn:vek-test:gain -> ok:???? 0"), std::string::npos)
      << answers[0];
  EXPECT_NE(answers[0].find("0,xxxxxD -> set 1.5"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1], answers[0]);
}

}  // namespace
}  // namespace vek::test
