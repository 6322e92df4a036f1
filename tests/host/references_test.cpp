// The references for editor and patch authors stay in step with the program: docs/objects.md is
// what the registry makes of itself now, and every command of the interpreter's table is
// documented in docs/protocol.md.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/command_interpreter.h"
#include "host/object_reference.h"

namespace vek::test {
namespace {

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(VEK_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(References, TheObjectReferenceIsWhatTheRegistryMakesNow) {
  const std::string made = objectReference();
  ASSERT_NE(made.find("### `oscil`"), std::string::npos);
  EXPECT_TRUE(made == sourceFile("docs/objects.md"))
      << "docs/objects.md is out of date: build/tools/vek-object-reference > docs/objects.md";
}

TEST(References, TheProtocolDocumentsEveryCommandOfTheInterpreter) {
  const std::string protocol = sourceFile("docs/protocol.md");
  ASSERT_FALSE(protocol.empty());
  const auto patterns = CommandInterpreter::commandPatterns();
  ASSERT_GT(patterns.size(), 1u);
  // Each command appears as a code span that begins with its pattern, as in the command table.
  for (std::string_view pattern : patterns)
    EXPECT_NE(protocol.find("`" + std::string(pattern)), std::string::npos)
        << "docs/protocol.md does not document \"" << pattern << "\"";
}

}  // namespace
}  // namespace vek::test
