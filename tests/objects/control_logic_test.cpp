// The control logic family as the engine creates it by name.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "host/object_library.h"
#include "tests/objects/control_test_support.h"
#include "tests/support/engine_process.h"

namespace vek::test {
namespace {

using test::Ports;

TEST(ControlLogicFamilyTest, EveryNameMakesItsObject) {
  // Ports are listed as audio inputs, audio outputs, control inputs, control outputs. The last
  // field tells whether the object must count as a polled source.
  struct Case {
    const char* name;
    Ports ports;
    bool polled;
  } cases[] = {
      {"button", {0, 0, 1, 1}, false},      {"numberField", {0, 0, 1, 1}, false},
      {"fader", {0, 0, 1, 1}, false},       {"constant", {0, 0, 1, 1}, false},
      {"comment", {0, 0, 1, 1}, false},     {"horizontalFader", {0, 0, 1, 1}, false},
      {"checkBox", {0, 0, 1, 1}, false},    {"mouseMoved", {0, 0, 0, 2}, true},
      {"mousePressed", {0, 0, 0, 1}, true}, {"keyPressed", {0, 0, 0, 1}, true},
      {"keyReleased", {0, 0, 0, 1}, true},  {"vekChat", {0, 0, 1, 1}, true},
      {"float", {0, 0, 2, 1}, false},       {"keyboard", {0, 0, 0, 1}, true},
      {"order", {0, 0, 1, 2}, false},       {"switch", {0, 0, 2, 2}, false},
      {"gate", {0, 0, 2, 1}, false},        {"timer", {0, 0, 2, 1}, true},
      {"localtime", {0, 0, 1, 6}, false},   {"itime", {0, 0, 2, 1}, false},
      {"autoStart", {0, 0, 0, 0}, false},
  };
  // One engine holds all the objects together, so each name must also work with the others
  // present.
  Engine engine{builtInObjects()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectId id = engine.createObject(c.name);
    PatchObject* object = engine.object(id);
    // An assertion, not an expectation, because the next lines dereference the pointer.
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(test::portsOf(*object), c.ports);
    EXPECT_EQ(object->isPolledSource(), c.polled);
    EXPECT_FALSE(object->isAudioSource());
  }
}

TEST(ControlLogicFamilyTest, WidgetsPostWithTheirOwnId) {
  // The update queue is shared by the whole test process. Records left by an earlier test would
  // come before the expected one and break the comparison.
  editorUpdates().discard();
  Engine engine{builtInObjects()};
  // Created first so that the fader does not get the engine's first id; an update posted with a
  // default id of 0 would then show up.
  engine.createObject("float");
  ObjectId fader = engine.createObject("fader");
  // The number after P is the bit pattern of the float written as a decimal integer: 1065353216 is
  // 0x3F800000, or 1.0.
  test::talk(*engine.object(fader), "P1065353216");
  EXPECT_EQ(test::drainEditorUpdates(), test::updateRecord(fader, 1.0f));
}

// --- Over the editor's pipes ------------------------------------------------------------------

using test::EngineProcess;

// Every record "_getkouts" returns until the queue stays empty for a moment.
std::string drainKouts(EngineProcess& engine) {
  std::string all;
  // Three empty replies in a row end the loop. A reply with records resets the count, so a short
  // gap between two records does not cut the result off.
  for (int quiet = 0; quiet < 3;) {
    std::string reply = engine.ask("_getkouts");
    all += reply;
    quiet = reply.empty() ? quiet + 1 : 0;
  }
  return all;
}

// Counts matches at every position, overlapping ones included: "aa" occurs twice in "aaa". It
// matches plain text, not whole records, so an id of 11 would also match a piece that begins with
// "1,".
int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

TEST(ControlLogicPipeTest, FaderValueReachesTheFloat) {
  EngineProcess engine;
  EXPECT_EQ(engine.ask("_newobj=fader"), "ok:0");
  EXPECT_EQ(engine.ask("_newobj=float"), "ok:1");
  EXPECT_EQ(engine.ask("_newwire=0,40,1,20"), "ok");
  // A second fader with editor echo shows what the float sends.
  EXPECT_EQ(engine.ask("_newobj=fader"), "ok:2");
  EXPECT_EQ(engine.ask("2,tag00A"), "0.000000");
  EXPECT_EQ(engine.ask("_newwire=1,40,2,20"), "ok");
  EXPECT_EQ(engine.ask("_getkouts"), "");

  // The value is again the bits of 1.0. The fader passes it to the float, which stores it without
  // sending.
  EXPECT_EQ(engine.ask("_kin=0,1065353216"), "ok");
  EXPECT_EQ(engine.ask("_geterror"), "");
  EXPECT_EQ(engine.ask("_getkouts"), "") << "the editor's own value is not echoed; float is cold";
  EXPECT_EQ(engine.ask("_kon=1,0,1"), "ok");  // float's input 2: send the stored value
  // The value may not have arrived by the first request, so the queue is asked until it returns
  // something. The record names object 2, the second fader, which shows that the float passed on
  // the stored 1.0.
  std::string kouts = test::pollUntil([&] { return engine.ask("_getkouts"); },
                                      [](const std::string& r) { return !r.empty(); });
  EXPECT_EQ(kouts, "2,1065353216,");
  EXPECT_EQ(engine.ask("2,tag00get"), "1.000000");
  EXPECT_EQ(engine.ask("_geterror"), "");
}

TEST(ControlLogicPipeTest, TimerIsPolledOnlyOnceItHasAWire) {
  EngineProcess engine;
  EXPECT_EQ(engine.ask("_newobj=timer"), "ok:0");
  EXPECT_EQ(engine.ask("_newobj=vekChat"), "ok:1");
  // 1112014848 is 0x42480000, the bits of 50.0.
  EXPECT_EQ(engine.ask("_kon=0,1112014848,0"), "ok");  // period 50 ms
  EXPECT_EQ(engine.ask("_kon=0,1065353216,1"), "ok");  // run, from now
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Unpolled for 0.8 s, the timer makes up its 16 missed ticks one per cycle once it is wired;
  // had it been polled all along, only the 6 ticks of the next 0.3 s would arrive.
  EXPECT_EQ(engine.ask("_newwire=0,40,1,20"), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The timer is stopped before draining; otherwise new ticks would keep refilling the queue and
  // blur the count.
  EXPECT_EQ(engine.ask("_kon=0,0,1"), "ok");  // stop
  std::string kouts = drainKouts(engine);
  // Each tick shows up as two records of object 1, the value 1.0 followed by 0, so the pair is
  // counted as one.
  int ticks = countOf(kouts, "1,1065353216,1,0,");
  // 16 made-up ticks and 6 regular ones give about 22. The bounds leave room for scheduling, yet
  // 14 is well above the 6 that a timer polled from the start would show.
  EXPECT_GE(ticks, 14) << kouts;
  EXPECT_LE(ticks, 30) << kouts;
  EXPECT_EQ(engine.ask("_geterror"), "");
}

TEST(ControlLogicPipeTest, VariantStepsAndValueErrors) {
  EngineProcess engine;
  EXPECT_EQ(engine.ask("_newobb>?switch"), "ok:?@?> 0");  // one "_DWN": audio, 2 outputs
  EXPECT_EQ(engine.ask("_newobb@>gate"), "ok:>>B? 1");    // two "_UP": 4 control inputs
  // The values begin right after "tag00", so this text holds 1 to 9, one more than the switch
  // takes. The gate gets ten values against its limit of nine.
  EXPECT_EQ(engine.ask("0,tag001,2,3,4,5,6,7,8,9"),
            "_switch: can't have more than 8 switch value's.");
  EXPECT_EQ(engine.ask("1,tag00 1 2 3 4 5 6 7 8 9 10"),
            "_gate: can't have more than 9 switch value's.");
  // An accepted list gives an empty reply and leaves the ports alone: "_specs" still returns the
  // text from the creation reply.
  EXPECT_EQ(engine.ask("1,tag00 1 2 3"), "");
  EXPECT_EQ(engine.ask("_specs=1"), ">>B?");
}

}  // namespace
}  // namespace vek::test
