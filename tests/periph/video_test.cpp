// The video objects and videoMessage against a stand-in helper: a small program that speaks
// the helper's line protocol, writes every line it gets to a log and answers as the helper
// does (a number for "new", "_" and a text for an error).
#include "periph/video.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "host/object_library.h"
#include "periph/video_helper.h"
#include "tests/periph/periph_test_support.h"
#include "tests/support/failure_text.h"
#include "tests/support/numeric_peers.h"

namespace vek::test {
namespace {

constexpr const char* kCannotStart =
    "QuickTime objects:: can't initialise Quicktime, you might need to install Sun's Java and "
    "QuickTime - as explained in the manual!! - first.";
constexpr const char* kCrashed =
    "QuickTime objects:: appearently quicktime has crashed. Restart Vek immediately.";

// The object writes its reply over the request in the same buffer, so `text` with its NUL must fit
// in kObjectTextCapacity.
std::string converse(PatchObject& object, const std::string& text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text.c_str());
  object.conversate(buffer);
  return buffer;
}

// Each test gets its own folder, script and log, but videoHelper() is shared by the whole process,
// so SetUp configures it and TearDown ends it. The script counts from 2, which makes 3 the first
// helper id, distinct from the engine's ObjectId(1). It logs a line before answering it, so a
// request that has had its reply can already be read in the log.
class VideoObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = folder_.file("helper");
    log_ = folder_.file("log");
    std::ofstream(helper_) << "#!/usr/bin/env python3\n"
                              "import sys\n"
                              "log = open('"
                           << log_
                           << "', 'w', buffering=1)\n"
                              "log.write(' '.join(sys.argv[1:]) + '\\n')\n"
                              "ids = 2\n"
                              "for line in sys.stdin:\n"
                              "    line = line.rstrip('\\n')\n"
                              "    log.write(line + '\\n')\n"
                              "    if line == 'exitprepare' or line.endswith(' die'):\n"
                              "        sys.exit(0)\n"
                              "    if line.startswith('new '):\n"
                              "        ids += 1\n"
                              "        print('%d created' % ids, flush=True)\n"
                              "    elif line.endswith(' missing'):\n"
                              "        print('_file not found\\r', flush=True)\n"
                              "    elif line.startswith('setlist'):\n"
                              "        print('set ' + line, flush=True)\n"
                              "    else:\n"
                              "        print('ok', flush=True)\n";
    // The stream above is a temporary, closed at the end of its statement, so the script is
    // complete before it is made executable and run.
    chmod(helper_.c_str(), 0700);
    useHelper(helper_);
    videoHelper().setDirectory("/opt/vek/");
  }
  void TearDown() override {
    videoHelper().exit();
    useHelper(helper_);
  }
  static void useHelper(const std::string& program) {
    VideoHelperSettings settings;
    settings.program = program;
    settings.firstUseWaitMs = 50;
    settings.replyLimitMs = 5000;
    videoHelper().configure(settings);
  }
  // The lines the helper got, after its command line.
  std::vector<std::string> received() {
    // Reads the log afresh on each call; the script's line buffering makes lines visible while it
    // still runs.
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  std::unique_ptr<VideoObject> make(const char* name) {
    const ObjectRow* row = builtInObjects().find(name);
    if (!row) {
      ADD_FAILURE() << name;
      return nullptr;
    }
    // This kind is what justifies the static_cast below; the factory hands back a pointer to a
    // more general type.
    EXPECT_EQ(row->kind, kVideoNode);
    auto object = row->make(ObjectContext{engine_, ObjectId(1), row->name});
    return std::unique_ptr<VideoObject>(static_cast<VideoObject*>(object.release()));
  }

  TempDir folder_;
  std::string helper_, log_;
  Engine engine_{builtInObjects()};
};

TEST_F(VideoObjects, RequestsAndRepliesFollowTheProtocol) {
  // The helper starts with the first object, so the variable matters only around this make. It is
  // unset afterwards because the environment outlives the test.
  setenv("CLASSPATH", "/usr/share/java/a.jar", 1);
  auto movie = make("movie");
  unsetenv("CLASSPATH");
  auto text = make("text");
  auto filter = make("effectFilter");
  EXPECT_EQ(movie->helperId(), 3);
  EXPECT_EQ(text->helperId(), 4);
  EXPECT_EQ(filter->helperId(), 5);
  // An ordinary value goes out as id + value * 256: 3 + 2 * 256 = 515.
  movie->kin(2.0f, 0);
  // 612 is 100 + 2 * 256. A low byte of 100 marks a source, and the rest less one is its number:
  // "setsource 3 1".
  movie->kin(612.0f, 0);
  // The low byte of -156 is also 100 in two's complement, so the sign has to be tested too; it
  // goes out as 3 - 156 * 256 = -39933.
  movie->kin(-156.0f, 0);  // negative: never a source
  filter->kin(100.7f, 1);  // 100: the source before the first
  // 2147483647 * 256 + 3 = 549755813635, which needs 64-bit arithmetic.
  movie->kin(1e20f, 0);    // saturates at the largest 32-bit value
  EXPECT_EQ(converse(*movie, "loop 1"), "set setlist 3 loop 1");
  videoWireMade(*movie, *filter, 1);
  videoWireMade(*movie, *filter, 0);  // into the first input: no link
  videoWireMade(*text, *filter, 1);   // a text takes part in no links
  videoWireRemoved(*movie, *filter, 1);
  // Only the movie is deleted before the log is read, so "del 3" is the one deletion expected.
  movie.reset();
  EXPECT_EQ(received(),
            (std::vector<std::string>{"-classpath /usr/share/java/a.jar:/opt/vek/Vekqj.jar QJmain",
                                      "new movie", "new text", "new effectFilter", "515",
                                      "setsource 3 1", "-39933", "setsource 5 -1", "549755813635",
                                      "setlist 3 loop 1", "makelink 3 5", "dellink 3 5", "del 3"}));
}

TEST_F(VideoObjects, ErrorRepliesBecomeFailures) {
  auto image = make("image");
  // The script answers "_file not found" with a carriage return; the failure shows a space for the
  // underscore and drops the return.
  EXPECT_EQ(failureText([&] { converse(*image, "open a.png missing"); }), " file not found");
  // An error reply leaves the conversation in step: the next request gets its own answer.
  EXPECT_EQ(converse(*image, "size 2"), "set setlist 3 size 2");
}

TEST_F(VideoObjects, AHelperThatCannotStartLeavesObjectsWithoutIds) {
  // Two ways to fail: the first program does not exist, the second starts but ends without ever
  // answering.
  for (const char* program : {"/nonexistent/java", "false"}) {
    SCOPED_TRACE(program);
    useHelper(program);
    auto scene = make("scene");
    // Making the object does not throw; id 0 records the failed start, and the failure is reported
    // when the object is used.
    EXPECT_EQ(scene->helperId(), 0);
    EXPECT_EQ(failureText([&] { scene->kin(1, 0); }), kCannotStart);
    EXPECT_EQ(failureText([&] { converse(*scene, "x"); }), kCannotStart);
    EXPECT_EQ(make("movie")->helperId(), 0);
  }
}

TEST_F(VideoObjects, AHelperThatEndedIsNotStartedAgain) {
  auto layer = make("effectLayer");
  // The script logs "setlist 3 die" and exits without a reply, so the failure comes from the
  // request that was waiting.
  EXPECT_EQ(failureText([&] { converse(*layer, "die"); }), kCrashed);
  EXPECT_EQ(failureText([&] { layer->kin(3, 0); }), kCrashed);
  EXPECT_EQ(make("movie")->helperId(), 0);  // new and del pass quietly
  layer.reset();
  // A restarted script would open the log for writing and empty it, so these three lines also show
  // that none was started.
  EXPECT_EQ(received().size(), 3u);  // its command line, "new effectLayer" and the last words
}

TEST_F(VideoObjects, TheExitPreparesAndEndsTheHelper) {
  auto movie = make("movie");
  videoHelper().exit();
  // The exit may return before the script has logged the line, hence the wait. back() is valid
  // because the command line and "new movie" are already there.
  EXPECT_TRUE(awaitCondition([&] { return received().back() == "exitprepare"; }));
  movie.reset();  // deleted after the exit: no new helper
  EXPECT_EQ(received(), (std::vector<std::string>{"-classpath /opt/vek/Vekqj.jar QJmain",
                                                  "new movie", "exitprepare"}));
}

TEST_F(VideoObjects, PackedMessagesReachTheVideoInputs) {
  auto movie = make("movie");
  VideoMessage pack;
  pack.kin(100, 0);
  // The second input completes a message and returns true; the value packed is first + (second +
  // 1) * 256, here 100 + 5 * 256 = 1380.
  ASSERT_TRUE(pack.kin(4, 1));
  float message;
  ASSERT_TRUE(pack.kout(&message, 0));
  EXPECT_EQ(message, 1380.0f);
  movie->kin(message, 0);
  std::vector<std::string> expected = {"setsource 3 4"};
  // 100 is left out because it would turn the message into a setsource; 99 and 101 are its
  // neighbours.
  for (int f : {0, 7, 99, 101, 255}) {
    for (int s : {0, 3, 250}) {
      pack.kin(float(f), 0);
      // The fraction is cut off, not rounded: 250.9 packs as 250.
      pack.kin(float(s) + 0.9f, 1);
      pack.kout(&message, 0);
      movie->kin(message, 0);
      // With f = 7 and s = 3 the message is 7 + 4 * 256 = 1031, sent as 3 + 1031 * 256 = 263939.
      expected.push_back(std::to_string(3 + (f + (s + 1) * 256) * 256));
    }
  }
  auto lines = received();
  // Skips the command line and "new movie".
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), expected);
}

// Needs no helper, so it stands outside the fixture. One object is used throughout, and later
// steps rely on values stored by earlier ones.
TEST(VideoMessageObject, PacksAndUnpacks) {
  VideoMessage message;
  EXPECT_FALSE(message.kin(7.8f, 0));
  // -0.5 would truncate to 0, so the sign must be tested before the fraction is cut.
  for (float negative : {-1.0f, -0.5f})
    for (int port : {0, 1})
      EXPECT_EQ(failureText([&] { message.kin(negative, port); }),
                "videoMessage:: negative value's are not allowed.");
  ASSERT_TRUE(message.kin(2, 1));
  float v;
  ASSERT_TRUE(message.kout(&v, 0));
  // The refused negatives left the stored 7 untouched.
  EXPECT_EQ(v, 7 + 3 * 256);
  // "_UP" turns the object into an unpacker with one input and two outputs; "_DWN" below brings
  // back the two inputs.
  converse(message, "_UP");
  EXPECT_EQ(message.controlInCount, 1);
  EXPECT_EQ(message.controlOutCount, 2);
  ASSERT_TRUE(message.kin(1380.5f, 0));
  ASSERT_TRUE(message.kout(&v, 0));
  EXPECT_EQ(v, 7.0f);  // the first value kept from packing
  ASSERT_TRUE(message.kout(&v, 1));
  // 1380 is 100 + 5 * 256, and the upper part comes out as 5, without taking off the one that
  // packing adds.
  EXPECT_EQ(v, 5.0f);
  converse(message, "_DWN");
  EXPECT_EQ(message.controlInCount, 2);
}

}  // namespace
}  // namespace vek::test
