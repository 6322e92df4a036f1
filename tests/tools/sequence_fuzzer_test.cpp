// The sequence fuzzer as a tool: its runs against the real engine come out clean where the
// engine is sound, and an engine that dies or never ends is reported with a replay file that
// fails again when replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/audio/audio_test_support.h"

namespace vek::test {
namespace {

using test::TempDir;

test::RunResult fuzzer(std::vector<std::string> args, const TempDir& dir) {
  args.insert(args.begin(), VEK_SEQUENCE_FUZZER);
  return test::run(args, {}, dir, 120000);
}

TEST(SequenceFuzzerTool, CountsCleanSequencesOfTheRealEngine) {
  TempDir dir;
  auto r = fuzzer({"--seconds", "3", "--seed", "11", "--no-jack", "--out",
                   dir.file("failures")},
                  dir);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex(R"(sequences (\d+) \(clean (\d+), failed 0\), commands (\d+))")))
      << r.out;
  EXPECT_GT(std::stol(m[1]), 0);
  EXPECT_EQ(m[1], m[2]);
  EXPECT_GT(std::stol(m[3]), std::stol(m[1]));
  EXPECT_FALSE(std::filesystem::exists(dir.file("failures")));
}

TEST(SequenceFuzzerTool, ReplaysAFileAgainstTheRealEngine) {
  TempDir dir;
  test::writeFile(dir.file("seq.txt"),
                  "# a comment\n_newobj=oscil\n#sleep 20\n_newobj=+\n_newwire=0,30,1,10\n_open\n"
                  "#sleep 50\n_close\n_geterror\n");
  auto r = fuzzer({"--replay", dir.file("seq.txt"), "--no-jack"}, dir);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("6 commands, clean"), std::string::npos) << r.out;
}

// Stand-ins for a broken engine: one that ends at once, one that never answers.
TEST(SequenceFuzzerTool, AnEngineThatFailsLeavesAReplayFileThatFailsAgain) {
  TempDir scripts;
  const std::string silent = scripts.file("silent-engine");
  test::writeFile(silent, "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  const std::pair<std::string, const char*> cases[] = {
      // Whether the record goes out before the stand-in ends is up to the scheduler.
      {"/bin/false", "the engine (ended without replying|stopped reading) "},
      {silent, "no reply within 300 ms"},
  };
  for (const auto& [engine, reason] : cases) {
    SCOPED_TRACE(engine);
    TempDir dir;
    auto r = fuzzer({"--seconds", "2", "--seed", "5", "--no-jack", "--engine", engine,
                     "--reply-timeout-ms", "300", "--out", dir.file("failures")},
                    dir);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAILED sequence 1 (seed 5): "), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(reason))) << r.out;
    const std::string replay = dir.file("failures/fail-5.txt");
    ASSERT_TRUE(std::filesystem::exists(replay));
    EXPECT_NE(test::readFile(replay).find("# sequence fuzzer failure, sequence seed 5"),
              std::string::npos);
    auto again = fuzzer(
        {"--replay", replay, "--no-jack", "--engine", engine, "--reply-timeout-ms", "300"}, dir);
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_NE(again.out.find("FAILED"), std::string::npos) << again.out;
  }
}

}  // namespace
}  // namespace vek::test
