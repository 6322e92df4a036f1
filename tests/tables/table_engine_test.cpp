// The table object inside an engine: its reference travels along a control wire, and deleting
// it clears the inputs that held it and retires its handle.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "host/object_library.h"
#include "table_test_support.h"

namespace vek::test {
namespace {

TEST(TableInEngine, ReferenceTravelsAlongAWireAndDiesWithItsObject) {
  Engine engine{builtInObjects()};
  engine.detachThreads();
  const ObjectId source = engine.createObject("table");
  const ObjectId joiner = engine.createObject("table");
  auto& a = dynamic_cast<TableObject&>(*engine.object(source));
  auto& b = dynamic_cast<TableObject&>(*engine.object(joiner));
  ask(a, "data -1 1 2");
  ask(b, "_UP");
  engine.newWire(source, 40, joiner, 20);
  engine.runControlCycle();
  EXPECT_EQ(ask(b, "concat 0"), "");
  EXPECT_EQ(ask(b, "getsize"), "2");

  const TableHandle handle = a.handle();
  engine.deleteObject(source);
  EXPECT_EQ(tableRegistry().lookup(handle), nullptr);
  EXPECT_EQ(ask(b, "concat 0"), "!table:: concat: no tables are given as argument.");
}

}  // namespace
}  // namespace vek::test
