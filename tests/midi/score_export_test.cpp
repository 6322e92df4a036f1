// scoreToDisk: the score text it writes, its names and its inputs.
#include "midi/score_export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/audio/audio_test_support.h"
#include "tests/support/failure_text.h"

namespace vek::test {
namespace {

// The answer left in the buffer is dropped. As conversate works in place, the buffer has full
// capacity, and the text must fit in it.
void tellScore(PatchObject& object, const std::string& text) {
  std::vector<char> buffer(kObjectTextCapacity);
  std::strcpy(buffer.data(), text.c_str());
  object.conversate(buffer.data());
}

// A closing newline adds no line of its own, so an empty last entry means the text ends in two
// newlines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Expects a line that starts with its time in seconds; stod throws on one that does not.
double leadingSeconds(const std::string& line) {
  return std::stod(line.substr(0, line.find(' ')));
}

TEST(ScoreToDisk, WritesTheHeadTheEventsAndTheEndLine) {
  TempDir dir;
  std::string name = dir.file("flute");
  ScoreToDisk score;
  score.kin(3, 0);  // before a start: nothing
  // Text that is no command becomes the score's name, and .sasl is added to it for the file.
  tellScore(score, name);
  // Tips are numbered like the inputs, and the rest of the text is the name, spaces included.
  tellScore(score, "tip 2 cutoff freq");
  tellScore(score, "_UP");
  tellScore(score, "_UP");
  ASSERT_EQ(score.controlInCount, 4);
  // The last input starts and stops the recording: input 3 of four here, input 1 of the two a new
  // object has.
  score.kin(1, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  score.kin(0.25f, 0);
  score.kin(1500, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  score.kin(0, 3);
  std::vector<std::string> lines = linesOf(readFile(name + ".sasl"));
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "// `scoreToDisk'");
  EXPECT_EQ(lines[1].rfind("// Created with Vek <", 0), 0u);
  EXPECT_EQ(lines[1].back(), '>');
  EXPECT_EQ(lines[2], "// file: " + name + ".sasl");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "// Create an instance of the instrument. '-1' is the");
  EXPECT_EQ(lines[6], "// duration, which you may want to adjust.");
  EXPECT_EQ(lines[7], "instance : 0 " + name + " -1 // p1 p2 p3 ...");
  EXPECT_EQ(lines[10], "// Recorded realtime control events:");
  // Times give or take the scheduler: 50 ms.
  EXPECT_NEAR(leadingSeconds(lines[11]), 0.5, 0.05);
  // Input 0 got no tip, so it is written under the default name arg0.
  EXPECT_EQ(lines[11].substr(lines[11].find(' ')), "  instance control arg0 0.25");
  EXPECT_EQ(lines[12].substr(lines[12].find(' ')), "  instance control cutoff freq 1500");
  EXPECT_EQ(lines[13], "");
  EXPECT_EQ(lines[14], "");
  // The end line carries the time of the stop counted from the start, two pauses of 500 ms.
  EXPECT_NEAR(leadingSeconds(lines[15]), 1.0, 0.05);
  EXPECT_EQ(lines[15].substr(lines[15].find(' ')), "  end");
  EXPECT_EQ(lines[16], "");
  score.kin(7, 0);  // stopped: nothing more
  EXPECT_EQ(linesOf(readFile(name + ".sasl")).size(), 17u);
}

TEST(ScoreToDisk, TipAndNamesStayWithinTheirBoundsAndADeletedRecorderEndsItsScore) {
  TempDir dir;
  std::string name = dir.file("s");
  {
    ScoreToDisk score;
    // Input numbers out of range, a missing name, a missing number and an empty name.
    for (const char* tip : {"tip 10 far", "tip -1 below", "tip 3", "tip x y", "tip 0 "})
      tellScore(score, tip);
    // Of the 200 characters 63 are kept, as the search in the text below shows.
    tellScore(score, "tip 0 " + std::string(200, 'n'));
    tellScore(score, name);
    // No stop follows: leaving the block destroys the recorder, which writes the end line, so the
    // file is read only after it.
    score.kin(1, 1);
    score.kin(2, 0);
  }
  std::string text = readFile(name + ".sasl");
  EXPECT_NE(text.find("instance control " + std::string(63, 'n') + " 2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  end\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("far"), std::string::npos);

  // A name beyond 127 characters is cut there: the file gets the cut name.
  ScoreToDisk longName;
  // Padded to exactly 127 characters, which needs a temporary path shorter than that. The suffix
  // comes on top of the 127.
  std::string stem = dir.file("") + std::string(127 - dir.file("").size(), 'x');
  tellScore(longName, stem + std::string(300, 'y'));
  EXPECT_EQ(failureText([&] { longName.kin(1, 1); }), "");
  longName.kin(0, 1);
  EXPECT_TRUE(std::filesystem::exists(stem + ".sasl"));

  ScoreToDisk nowhere;
  tellScore(nowhere, dir.file("no/such/folder"));
  // The missing folder is noticed at the start, when the file is made, not when the name is given.
  EXPECT_EQ(failureText([&] { nowhere.kin(1, 1); }), "scoreToDisk:: can't make your output file.");
  // 2 to 9 inputs.
  for (int i = 0; i < 12; ++i)
    tellScore(nowhere, "_UP");
  EXPECT_EQ(nowhere.controlInCount, 9);
  for (int i = 0; i < 12; ++i)
    tellScore(nowhere, "_DWN");
  EXPECT_EQ(nowhere.controlInCount, 2);
}

TEST(ScoreToDisk, TheDefaultNameGivesADoubleSuffix) {
  TempDir dir;
  // The default name points one folder up, so working in a subfolder keeps the file inside the
  // temporary directory.
  std::filesystem::create_directory(dir.path() / "work");
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "work");
  {
    ScoreToDisk score;
    score.kin(1, 1);
    score.kin(0, 1);
  }
  std::filesystem::current_path(saved);
  // The default name already ends in .sasl and gets the suffix once more, while the instance line
  // shows the name without the addition.
  std::vector<std::string> lines = linesOf(readFile(dir.file("noname.sasl.sasl")));
  ASSERT_GT(lines.size(), 8u);
  EXPECT_EQ(lines[7], "instance : 0 ../noname.sasl -1 // p1 p2 p3 ...");
}

}  // namespace
}  // namespace vek::test
