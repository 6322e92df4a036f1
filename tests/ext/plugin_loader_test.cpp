// The plug-in loader against real shared libraries built beside the test executable: lookup
// constrained to the plug-in folders, the slot table, delPlug and the create callback.
#include "ext/plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "engine/engine.h"
#include "host/object_library.h"
#include "tests/support/engine_process.h"
#include "tests/support/failure_text.h"
#include "tests/support/temp_dir.h"

namespace vek::test {
namespace {

// The same reply covers a refused name, a missing file, a library that makes no object and a full
// slot table, so tests that need to tell these apart check something besides the text.
constexpr const char* kNotFound =
    "Can't add new object: object does not exist or plugin not found.";
// Ends with a slash because library names are appended to it directly.
const std::string kPluginDir = std::string(VEK_BINARY_DIR) + "/tests/plugins/";

// The object answers in the buffer that holds the question; no answer gives an empty string.
std::string ask(PatchObject& o, const char* text) {
  char buffer[kObjectTextCapacity];
  std::strcpy(buffer, text);
  return o.conversate(buffer) ? buffer : "";
}

// The library's counter, read through a handle that exists only while the library is loaded.
int counter(const std::string& library, const char* function) {
  // RTLD_NOLOAD gives a handle only if the library is already in this process, so asking does not
  // load it. The handle still adds a reference, and without the dlclose() below the library would
  // stay loaded because of the question itself.
  void* h = dlopen((kPluginDir + library + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // -1 stands for a library that is not loaded, -2 for one that is loaded but does not export the
  // function.
  if (!h) return -1;
  auto f = reinterpret_cast<int (*)()>(dlsym(h, function));
  const int value = f ? f() : -2;
  dlclose(h);
  return value;
}
// True only if the library is loaded and exports the counter; both negative results of counter()
// give false.
bool loaded(const std::string& library) {
  return counter(library, "testPluginLiveObjects") >= 0;
}

// The engine's threads are detached, so the tests can call objects directly and look at the slot
// table between steps.
class PluginLoader : public ::testing::Test {
 protected:
  PluginLoader() {
    installPlugins(builtInObjects());
    engine.detachThreads();
  }
  Engine engine{builtInObjects()};
};

TEST_F(PluginLoader, NamesThatAreNoPlainFileInAPluginFolderAreRefused) {
  // This library exists, so the absolute path and the relative forms of testDel are refused for
  // how they are written, not because a file is missing.
  const std::string absolute = kPluginDir + "testDel";
  const char* cases[] = {"../x",
                         "/abs/path",
                         "a/b",
                         "..",
                         ".",
                         "plugins/testDel",
                         "./testDel",
                         absolute.c_str(),
                         "../plugins/testDel",
                         "testDel.so/",
                         "nothingHere"};
  for (const char* name : cases) {
    EXPECT_EQ(failureText([&] { engine.createObject(name); }), kNotFound) << name;
    // nothingHere is the one plain name in the list; it passes the name check and fails because
    // there is no such file.
    EXPECT_FALSE(isPlainLibraryName(name) && std::string(name) != "nothingHere") << name;
  }
  EXPECT_EQ(engine.nextId(), 0);  // no trace of the failed objects
}

TEST_F(PluginLoader, NoNameWithASlashOrOnlyDotsIsPlain) {
  // A fixed seed gives the same 2000 names in every run, so a failure can be repeated. Lengths run
  // from 0 to 7, which includes the empty name.
  std::mt19937 random(7);
  const std::string alphabet = "ab./\\ -_.";
  for (int n = 0; n < 2000; ++n) {
    std::string name(std::size_t(random() % 8), ' ');
    for (char& c : name)
      c = alphabet[random() % alphabet.size()];
    const bool plain = isPlainLibraryName(name);
    // Only a slash, the empty name and exactly one or two dots are refused. A backslash, a space
    // or a name such as "..." is still plain.
    if (name.find('/') != std::string::npos || name == "." || name == ".." || name.empty())
      EXPECT_FALSE(plain) << name;
    else
      EXPECT_TRUE(plain) << name;
  }
}

TEST_F(PluginLoader, ALibraryInTheWorkingDirectoryIsNotLoaded) {
  char previous[4096];
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  const std::string elsewhere = std::string(VEK_BINARY_DIR) + "/tests/elsewhere";
  // The library has to be there and readable, or the reply below would prove nothing about the
  // working directory.
  ASSERT_EQ(access((elsewhere + "/cwdOnly.so").c_str(), R_OK), 0);
  ASSERT_EQ(chdir(elsewhere.c_str()), 0);
  const std::string text = failureText([&] { engine.createObject("cwdOnly"); });
  // Changed back before the result is checked, so the tests that follow do not run in the other
  // folder.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(text, kNotFound);
}

TEST_F(PluginLoader, AFolderOfTheSettingIsSearched) {
  const std::string elsewhere = std::string(VEK_BINARY_DIR) + "/tests/elsewhere";
  // The list is separated by colons. Its first entry is not an absolute path and must not keep the
  // second from being searched.
  setenv("VEK_PLUGIN_PATH", ("relative:" + elsewhere).c_str(), 1);
  const ObjectId id = engine.createObject("cwdOnly");
  unsetenv("VEK_PLUGIN_PATH");
  EXPECT_EQ(engine.kindOf(id), kPluginNode);
  engine.deleteObject(id);
}

// Links in a plug-in folder: one that leads to a library in a plug-in folder loads it, one that
// leads out of them is refused before the library is loaded (its constructors would run).
TEST_F(PluginLoader, ALinkLeadingOutOfThePluginFoldersIsNotLoaded) {
  namespace fs = std::filesystem;
  TempDir folder;
  const fs::path outside = fs::path(VEK_BINARY_DIR) / "tests/elsewhere/cwdOnly.so";
  ASSERT_TRUE(fs::exists(outside));
  // A real file inside the folder, as the target for the links that are allowed to load.
  fs::copy_file(kPluginDir + "testKeep.so", folder.file("copied.so"));
  // Each link and whether it may load. What counts is where the link finally ends: outChained
  // points to a file in the same folder, but that is itself a link leading out.
  const struct {
    const char* name;
    fs::path target;
    bool loads;
  } cases[] = {
      {"outAbsolute", outside, false},
      {"outRelative", fs::relative(outside, folder.path()), false},
      {"outAbsolute-vst", outside, false},
      {"outRelative-vst", fs::relative(outside, folder.path()), false},
      {"outChained", folder.file("outAbsolute.so"), false},
      {"intoTheExecutablesFolder", kPluginDir + "testKeep.so", true},
      {"intoTheSameFolder", "copied.so", true},
      {"intoTheSameFolder-vst", "./copied.so", true},
  };
  for (const auto& c : cases)
    fs::create_symlink(c.target, folder.file(std::string(c.name) + ".so"));
  setenv("VEK_PLUGIN_PATH", folder.path().c_str(), 1);
  // Isolated, the plug-in host tries the files first: the same files only.
  setenv("VEK_PLUGIN_HOST", VEK_BINARY_DIR "/vek-plugin-host", 1);
  // Both modes go through the same links and must decide alike.
  for (const char* isolation : {"none", "process"}) {
    setenv("VEK_PLUGIN_ISOLATION", isolation, 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", isolation " + isolation);
      if (c.loads) {
        const ObjectId id = engine.createObject(c.name);
        EXPECT_EQ(engine.kindOf(id), kPluginNode);
        engine.deleteObject(id);
      } else {
        EXPECT_EQ(failureText([&] { engine.createObject(c.name); }), kNotFound);
        // The reply alone would be the same if the library had been opened and closed again or
        // left open; this shows that it is not in the process.
        EXPECT_EQ(dlopen(outside.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "it was loaded";
      }
    }
  }
  unsetenv("VEK_PLUGIN_ISOLATION");
  unsetenv("VEK_PLUGIN_HOST");
  unsetenv("VEK_PLUGIN_PATH");
}

// Follows one object from creation to deletion: slot taken, counts and audio correct, then object,
// library and slot all gone.
TEST_F(PluginLoader, AnObjectWithDelPlugIsDestroyedByItsLibraryWhichIsReleased) {
  const int slots = loadedPluginSlots();
  const ObjectId id = engine.createObject("testDel");
  EXPECT_EQ(engine.kindOf(id), kPluginNode);
  PatchObject& o = *engine.object(id);
  EXPECT_EQ(o.blockSize, engine.blockSize());
  EXPECT_EQ(
      (std::vector<int>{o.audioInCount, o.audioOutCount, o.controlInCount, o.controlOutCount}),
      (std::vector<int>{1, 1, 1, 0}));
  EXPECT_EQ(loadedPluginSlots(), slots + 1);
  EXPECT_EQ(counter("testDel", "testPluginLiveObjects"), 1);
  // The plug-in's failure text crosses the library boundary as the engine's own.
  EXPECT_EQ(failureText([&] { o.kin(-1, 0); }), "doubler:: no negative offsets");
  // With the offset 0.5 and an input of 1.0 the last sample is 2.5, twice the input plus the
  // offset. The refused -1 above must leave no trace in it.
  o.kin(0.5f, 0);
  std::vector<float> in(std::size_t(o.blockSize), 1.0f), out(in.size());
  float* ins[] = {in.data()};
  float* outs[] = {out.data()};
  o.process(ins, outs);
  EXPECT_EQ(out.back(), 2.5f);
  engine.deleteObject(id);
  // The last reference is gone as well: a handle still held by the loader would keep the library
  // in the process.
  EXPECT_FALSE(loaded("testDel"));
  EXPECT_EQ(loadedPluginSlots(), slots);
}

TEST_F(PluginLoader, AnObjectWithoutDelPlugIsDestroyedButItsLibraryStays) {
  // Both objects share one loaded image, so its counter sees the two of them.
  const ObjectId a = engine.createObject("testKeep");
  const ObjectId b = engine.createObject("testKeep");
  EXPECT_EQ(counter("testKeep", "testPluginLiveObjects"), 2);
  // Taken while both objects live; the same count after both are deleted shows that neither gave
  // its slot back.
  const int slots = loadedPluginSlots();
  engine.deleteObject(a);
  EXPECT_EQ(counter("testKeep", "testPluginLiveObjects"), 1);  // its destructor ran
  EXPECT_EQ(counter("testKeep", "testPluginDeletedByDelPlug"), 0);
  engine.deleteObject(b);
  EXPECT_TRUE(loaded("testKeep"));
  EXPECT_EQ(loadedPluginSlots(), slots);
}

TEST_F(PluginLoader, LibrariesThatMakeNothingGiveTheMissingObjectReply) {
  // A library that makes no object must be closed again and leave its slot free, or repeated
  // attempts would fill the table.
  const int slots = loadedPluginSlots();
  for (const char* name : {"testNothing", "notAPlugin"}) {
    EXPECT_EQ(failureText([&] { engine.createObject(name); }), kNotFound) << name;
    EXPECT_FALSE(loaded(name)) << name;
  }
  EXPECT_EQ(loadedPluginSlots(), slots);
}

TEST_F(PluginLoader, TheCreateCallbackMakesPlainObjectsAndPlugins) {
  // This plug-in serves as the caller: on "make" and a name it asks the engine for an object
  // through the callback and answers with the port counts, or "none".
  const ObjectId id = engine.createObject("testDel");
  PatchObject& o = *engine.object(id);
  const struct {
    const char* name;
    bool made;
  } cases[] = {
      {"+", true},         {"sinus", true},   {"testDel", true},  // a plug-in, through the loader
      {"audioOut", false},  // devices, tables and engine values have their place in the patch only
      {"table", false},    {"s_rate", false}, {"../testDel", false}, {"nothingHere", false},
  };
  for (const auto& c : cases) {
    std::string expected = "none";
    // The comparison object is deleted before the plug-in is asked, so the two never exist
    // together.
    if (c.made) {
      // The counts of the same object made by the engine itself.
      const ObjectId other = engine.createObject(c.name);
      const PatchObject& p = *engine.object(other);
      expected = std::to_string(p.audioInCount) + " " + std::to_string(p.audioOutCount) + " " +
                 std::to_string(p.controlInCount) + " " + std::to_string(p.controlOutCount);
      engine.deleteObject(other);
    }
    EXPECT_EQ(ask(o, ("make " + std::string(c.name)).c_str()), expected) << c.name;
  }
  // Only the asking object is left, so the testDel it made through the callback has been destroyed
  // again.
  EXPECT_EQ(counter("testDel", "testPluginLiveObjects"), 1);
  engine.deleteObject(id);
}

TEST_F(PluginLoader, TheSlotTableHolds512Libraries) {
  // Libraries kept by earlier tests in this process may still hold slots, so only the free ones
  // are filled.
  const int free = kPluginSlots - loadedPluginSlots();
  std::vector<ObjectId> ids;
  // Every object takes a slot of its own, even though all of them come from the same library.
  for (int k = 0; k < free; ++k)
    ids.push_back(engine.createObject("testDel"));
  EXPECT_EQ(loadedPluginSlots(), kPluginSlots);
  // With the table full, a library that loaded a moment ago gives the ordinary missing-object
  // reply.
  EXPECT_EQ(failureText([&] { engine.createObject("testDel"); }), kNotFound);
  engine.deleteObject(ids.back());
  ids.back() = engine.createObject("testDel");  // a released slot is taken again
  for (ObjectId id : ids)
    engine.deleteObject(id);
  // Back to the number of slots that were taken before the test began.
  EXPECT_EQ(loadedPluginSlots(), kPluginSlots - free);
  EXPECT_FALSE(loaded("testDel"));
}

TEST(PluginExample, TheEngineFindsTheExamplePluginBesideItsExecutable) {
  EngineProcess engine(EngineProcess::Mode::Console);
  EXPECT_EQ(engine.askLine("_newobj=exampleGain"), "ok:0");
  // The value travels as the decimal form of the float's bits: 1056964608 is 0x3F000000, the
  // pattern of 0.5, which the next request reads back as text.
  EXPECT_EQ(engine.askLine("_kin=0,1056964608"), "ok");  // 0.5
  EXPECT_EQ(engine.askLine("0,00000gain"), "0.5");
  EXPECT_EQ(engine.askLine("_delobj=0"), "ok");
}

}  // namespace
}  // namespace vek::test
