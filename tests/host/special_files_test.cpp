// Names that lead to something other than a regular file: a named pipe opened for reading
// blocks until a writer comes, which would hold the command thread (and the end of input)
// forever. Every object that opens files a patch names refuses them with its own text, and the
// engine still ends at end of input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/regular_file.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_dir.h"

namespace vek::test {
namespace {

void makePipe(const std::string& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}

TEST(SpecialFiles, OnlyRegularFilesAreOpened) {
  TempDir dir;
  makePipe(dir.file("pipe"));
  std::filesystem::create_directory(dir.file("folder"));
  std::filesystem::create_symlink(dir.file("pipe"), dir.file("link"));
  {
    std::FILE* f = std::fopen(dir.file("plain").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  std::filesystem::create_symlink(dir.file("plain"), dir.file("plainLink"));
  const struct {
    std::string path;
    bool regular;
  } cases[] = {{dir.file("pipe"), false},    {dir.file("folder"), false},
               {dir.file("link"), false},    {"/dev/null", false},
               {dir.file("missing"), false}, {dir.file("plain"), true},
               {dir.file("plainLink"), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(isReadableRegularFile(c.path.c_str()), c.regular) << c.path;
    const int fd = openRegularFile(c.path.c_str());
    EXPECT_EQ(fd >= 0, c.regular) << c.path;
    if (fd >= 0) close(fd);
  }
}

// Through the engine binary: a blocked open would leave a command without its reply.
TEST(SpecialFiles, NamedPipesAreRefusedByEveryObjectThatOpensFiles) {
  TempDir dir;
  const std::string pipe = dir.file("pipe.wav"), midiPipe = dir.file("pipe.mid");
  makePipe(pipe);
  makePipe(midiPipe);
  std::filesystem::create_directory(dir.file("compact"));
  makePipe(dir.file("compact/H0e090a.wav"));
  makePipe(dir.file("compact/H0e180a.wav"));
  std::filesystem::create_directory(dir.file("plugins"));
  makePipe(dir.file("plugins/pipePlugin.so"));
  makePipe(dir.file("plugins/pipePlugin-vst.so"));
  EngineProcess engine(
      EngineProcess::Mode::Console, {"_engine742"},
      {"VEK_HRTF_DIR=" + dir.path().string(), "VEK_PLUGIN_PATH=" + dir.file("plugins")});
  constexpr int kReplyMs = 10000;
  EXPECT_EQ(engine.askLine("_newobj=table", kReplyMs), "ok:0");
  EXPECT_EQ(engine.askLine("0,text:sample -1 " + pipe, kReplyMs),
            "_table:: sample not found or invalid - " + pipe);
  EXPECT_EQ(engine.askLine("0,text:hrtf 0 90 0 0", kReplyMs),
            "_table:: sample not found or invalid - " + dir.file("compact/H0e180a.wav"));
  EXPECT_EQ(engine.askLine("_newobj=audioFromDisk", kReplyMs), "ok:1");
  EXPECT_EQ(engine.askLine("1,text:" + pipe, kReplyMs), "");
  EXPECT_EQ(engine.askLine("_kon=1,1065353216,0", kReplyMs),
            "_audioFromDisk:: sample not found or invalid - " + pipe);
  EXPECT_EQ(engine.askLine("_newobj=midiFromDisk", kReplyMs), "ok:2");
  EXPECT_EQ(engine.askLine("2,text:" + midiPipe, kReplyMs), "");
  EXPECT_EQ(
      engine.askLine("_kon=2,1065353216,0", kReplyMs),
      "_midiFromDisk:: sorry, the file '" + midiPipe + "' does not exist or is not a MIDI file.");
  for (const char* name : {"pipePlugin", "pipePlugin-vst"})
    EXPECT_EQ(engine.askLine(std::string("_newobj=") + name, kReplyMs),
              "_Can't add new object: object does not exist or plugin not found.")
        << name;
  EXPECT_EQ(engine.finish(), 0);
}

}  // namespace
}  // namespace vek::test
