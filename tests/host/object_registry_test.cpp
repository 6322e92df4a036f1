/*
 * Collects the built-in objects' names across all families in one set, where a repeated insert
 * fails.
 */
#include "engine/object_registry.h"

#include <gtest/gtest.h>

#include <set>

#include "host/object_library.h"

namespace vek::test {
namespace {

TEST(ObjectRegistry, NoNameOccursTwice) {
  std::set<std::string_view> names;
  for (const ObjectFamily& family : builtInObjects().families())
    for (const ObjectRow& row : family)
      EXPECT_TRUE(names.insert(row.name).second) << row.name;
  // Without any rows the loop would pass having checked nothing.
  EXPECT_FALSE(names.empty());
}

}  // namespace
}  // namespace vek::test
