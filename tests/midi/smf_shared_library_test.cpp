// The shared library that programs outside the engine load: its header is C, it exports the
// nine functions under their plain names and nothing else, and they work when loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>

#include "tests/midi/smf_test_support.h"

namespace vek::test {
namespace {

// Compared as a set with what nm finds, so the order does not matter, but a function added to the
// library or taken out needs the same change here.
const char* const kExported[] = {"OpenSMF",       "CloseSMF",         "RewindSMF",
                                 "ReadSMF",       "GetSMFResolution", "SetSMFResolution",
                                 "ReadMetaEvent", "WriteSMF",         "WriteMetaEvent"};

std::string libraryPath() {
  return std::filesystem::path(VEK_ENGINE_BINARY).parent_path().string() + "/midi/libveksmf.so";
}

TEST(SmfSharedLibrary, HeaderIsPlainC) {
  std::string header = std::string(VEK_SOURCE_DIR) + "/midi/smf.h";
  // The option -x c makes the compiler take the .h file as C source, and -Werror turns any warning
  // into a non-zero exit.
  EXPECT_EQ(runTool({"/usr/bin/cc", "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror",
                     "-fsyntax-only", "-x", "c", header},
                    "", ""),
            0);
}

TEST(SmfSharedLibrary, ExportsTheNineFunctionsOnly) {
  TempDir dir;
  std::string out = dir.file("nm.txt");
  ASSERT_EQ(runTool({"/usr/bin/nm", "-D", "--defined-only", libraryPath()}, "", out), 0);
  std::set<std::string> functions;
  std::istringstream lines(readText(out));
  // Each line must have three fields: --defined-only leaves out undefined symbols, which nm prints
  // without an address and which would shift the fields of all that follows. Kind T is a global
  // function.
  for (std::string address, kind, name; lines >> address >> kind >> name;)
    if (kind == "T") functions.insert(name);
  EXPECT_EQ(functions, std::set<std::string>(std::begin(kExported), std::end(kExported)));
}

TEST(SmfSharedLibrary, LoadedFunctionsWriteAndReadAFile) {
  void* library = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // Here decltype takes only the types from the header; the calls below go through the addresses
  // found in the loaded library.
  auto open = reinterpret_cast<decltype(&OpenSMF)>(dlsym(library, "OpenSMF"));
  auto close = reinterpret_cast<decltype(&CloseSMF)>(dlsym(library, "CloseSMF"));
  auto write = reinterpret_cast<decltype(&WriteSMF)>(dlsym(library, "WriteSMF"));
  auto read = reinterpret_cast<decltype(&ReadSMF)>(dlsym(library, "ReadSMF"));
  ASSERT_TRUE(open && close && write && read);
  TempDir dir;
  std::string path = dir.file("loaded.mid");
  int32_t format = 0, tracks = 0;
  SmfHandle* h = open(path.c_str(), &format, 'w', &tracks);
  ASSERT_NE(h, nullptr);
  SmfEvent notes[] = {{0, 0x90, 60, 100, 0}, {96, 0x80, 60, 0, 0}};
  EXPECT_EQ(write(h, 0, notes, 2), 2);
  close(h);
  h = open(path.c_str(), &format, 'r', &tracks);
  ASSERT_NE(h, nullptr);
  SmfEvent back[4];
  ASSERT_EQ(read(h, 0, back, 4), 2);
  EXPECT_EQ(back[1], notes[1]);
  close(h);
  // Unloading comes last: close is code of the library, so the handle has to be closed before that
  // code goes away.
  dlclose(library);
}

}  // namespace
}  // namespace vek::test
