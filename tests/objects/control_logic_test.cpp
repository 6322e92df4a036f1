// The control logic family as the engine creates it by name.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "tests/objects/control_test_support.h"

namespace vek {
namespace {

using test::Ports;

TEST(ControlLogicFamilyTest, EveryNameMakesItsObject) {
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
  Engine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectId id = engine.createObject(c.name);
    PatchObject* object = engine.object(id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(test::portsOf(*object), c.ports);
    EXPECT_EQ(object->isPolledSource(), c.polled);
    EXPECT_FALSE(object->isAudioSource());
  }
}

TEST(ControlLogicFamilyTest, WidgetsPostWithTheirOwnId) {
  editorUpdates().discard();
  Engine engine;
  engine.createObject("float");
  ObjectId fader = engine.createObject("fader");
  test::talk(*engine.object(fader), "P1065353216");
  EXPECT_EQ(test::drainEditorUpdates(), test::updateRecord(fader, 1.0f));
}

}  // namespace
}  // namespace vek
