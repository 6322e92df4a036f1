// presetManager and the engine's preset commands, driven over the engine's pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

// Every "_getkouts" record until the queue stays empty for a moment.
std::string awaitKouts(EngineProcess& engine) {
  std::string all;
  for (int quiet = 0; quiet < 5;) {
    std::string reply = engine.ask("_getkouts");
    all += reply;
    quiet = reply.empty() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

TEST(PresetsPipeTest, RecallSetsTheFaderAndSendsItOn) {
  EngineProcess engine;
  EXPECT_EQ(engine.ask("_newobj=presetManager"), "ok:0");
  EXPECT_EQ(engine.ask("_newobj=fader"), "ok:1");
  EXPECT_EQ(engine.ask("_newobj=fader"), "ok:2");  // shows what fader 1 sends on
  EXPECT_EQ(engine.ask("2,tag00A"), "0.000000");
  EXPECT_EQ(engine.ask("_newwire=1,40,2,20"), "ok");
  EXPECT_EQ(engine.ask("0,tag00N 3 2"), "");
  EXPECT_EQ(engine.ask("0,tag00A 3 1 _ 1065353216"), "");
  EXPECT_EQ(engine.ask("0,tag00A 3 99 _ 0"),
            "_presetManager:: error while creating preset: this object does not exist!");
  EXPECT_EQ(engine.ask("_kon=0,1077936128,0"), "ok");  // 3.0 at input 0
  const std::string kouts = awaitKouts(engine);
  EXPECT_NE(kouts.find("0,1077936128,"), std::string::npos) << kouts;  // (manager, 3.0)
  EXPECT_NE(kouts.find("2,1065353216,"), std::string::npos) << kouts;  // fader 1 sent 1.0 on
  EXPECT_EQ(engine.ask("1,tag00get"), "1.000000");

  // 100 ms later a second recall is ignored.
  EXPECT_EQ(engine.ask("1,tag00P0"), "");
  EXPECT_EQ(engine.ask("_kon=0,1077936128,0"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine.ask("1,tag00get"), "0.000000");
  EXPECT_EQ(engine.ask("_geterror"), "");

  // Preset numbers above 255, and presets never made.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(engine.ask("_kon=0,1132462080,0"),  // 256.0; raised during the command
            "_presetManager: there are no negative preset numbers.");
  EXPECT_EQ(engine.ask("0,tag00I 7"), "_presetManager: this preset does not exist.");

  // Deleting object 1 (whose notice arrives at port 1) empties its entry: a recall skips it.
  EXPECT_EQ(engine.ask("_delwire=1,40,2,20"), "ok");
  EXPECT_EQ(engine.ask("_delobj=1"), "ok");
  EXPECT_EQ(engine.ask("_newobj=fader"), "ok:1");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(engine.ask("0,tag00I 3"), "");
  EXPECT_EQ(engine.ask("1,tag00get"), "0.000000") << "the new object 1 is not in the preset";
}

TEST(PresetsPipeTest, ForgedPresetRecallsAreRefused) {
  EngineProcess engine;
  EXPECT_EQ(engine.ask("_newobj=presetManager"), "ok:0");
  EXPECT_EQ(engine.ask("0,tag00N 0 1"), "");
  for (const char* forged : {"_pr 0 5", "_pr 140737488355328 4", "_pr 16383 1000000000", "_pr -1 1",
                             "_pr 1", "_pr abc def"}) {
    const std::string reply = engine.ask(forged);
    EXPECT_EQ(reply.substr(0, 1), "_") << forged << ": " << reply;
  }
  EXPECT_EQ(engine.ask("_prx 0"), "_prx 0");
  EXPECT_EQ(engine.ask("_xdversion"), "145") << "the engine is still there";
}

}  // namespace
}  // namespace vek::test
