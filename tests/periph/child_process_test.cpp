// Child programs on pipes: started from an argument vector without a shell, seen ending, and
// never left as zombies whether they are terminated or left to end by themselves.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/periph/periph_test_support.h"

namespace vek::test {
namespace {

// True once no process of that id exists any more (reaped, not a zombie).
bool gone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

TEST(ChildProcess, EchoesThroughItsPipesWithoutAShell) {
  Process::StartError error;
  // A shell would expand $HOME and split at ';'.
  auto p = Process::start({"python3", "-c",
                           "import sys\nfor l in sys.stdin: print(l.strip().upper() + ' '"
                           " + sys.argv[1], flush=True)",
                           "$HOME;x"},
                          true, error);
  ASSERT_TRUE(p) << int(error);
  ASSERT_TRUE(p->write("abc\n"));
  EXPECT_EQ(readLine(p->output()), "ABC $HOME;x");
  EXPECT_TRUE(p->running());
}

TEST(ChildProcess, TerminatedAndReapedOnDestroy) {
  Process::StartError error;
  auto p = Process::start({"sleep", "30"}, true, error);
  ASSERT_TRUE(p);
  const pid_t pid = p->pid();
  p.reset();
  EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, LeftRunningOnDestroyAndReapedWhenItEnds) {
  Process::StartError error;
  auto p = Process::start({"sleep", "0.3"}, false, error);
  ASSERT_TRUE(p);
  const pid_t pid = p->pid();
  p.reset();
  EXPECT_FALSE(gone(pid)) << "the program must go on after its Process is gone";
  EXPECT_TRUE(awaitCondition([&] { return gone(pid); }));
}

TEST(ChildProcess, SeenEndingAndAWriteToItFailsWithoutASignal) {
  Process::StartError error;
  auto p = Process::start({"true"}, true, error);
  ASSERT_TRUE(p);
  EXPECT_TRUE(awaitCondition([&] { return !p->running(); }));
  EXPECT_FALSE(p->write(std::string(100000, 'x')));
}

TEST(ChildProcess, RefusalsSayWhy) {
  Process::StartError error;
  EXPECT_FALSE(Process::start({}, true, error));
  EXPECT_EQ(error, Process::StartError::noProgram);
  EXPECT_FALSE(Process::start({"/nonexistent/program"}, true, error));
  EXPECT_EQ(error, Process::StartError::spawn);
}

TEST(ChildProcess, CommandLinesSplitAtBlanksWithQuotesGrouping) {
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"  lead trail  ", {"lead", "trail"}},
      {"java -cp \"/a b/x.jar\" Main", {"java", "-cp", "/a b/x.jar", "Main"}},
      {"x \"\" y", {"x", "", "y"}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(splitCommandLine(c.line), c.words) << c.line;
}

}  // namespace
}  // namespace vek::test
