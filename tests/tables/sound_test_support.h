#pragma once
// Sound files for the reader's tests, made by real tools (sox, oggenc, lame, python) in a scratch
// folder, and the samples those tools decode them to.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/audio/audio_test_support.h"

namespace vek::test {

// The tests run inside the test executable, which has no decoder library beside it: point the
// reader at the one built beside the engine before anything loads it.
inline const bool kMpegLibrarySet = [] {
  std::string engine = VEK_ENGINE_BINARY;
  setenv("VEK_MPGLIB", (engine.substr(0, engine.rfind('/')) + "/libvek_mpglib.so").c_str(), 0);
  return true;
}();

// Runs a tool; the test fails when it does not exit with 0.
inline std::string tool(const TempDir& dir, const std::vector<std::string>& argv) {
  RunResult r = run(argv, {}, dir);
  EXPECT_EQ(r.code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// A file's samples as sox decodes them: signed 16-bit, interleaved.
inline std::vector<int16_t> soxS16(const TempDir& dir, const std::string& file) {
  std::string raw = dir.file("decoded.s16");
  tool(dir, {"sox", file, "-t", "s16", raw});
  std::string bytes = readFile(raw);
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// The channel `c` of interleaved samples with `channels` channels.
template <class T>
std::vector<T> channelOf(const std::vector<T>& interleaved, int channels, int c) {
  std::vector<T> v;
  for (std::size_t k = std::size_t(c); k < interleaved.size(); k += std::size_t(channels))
    v.push_back(interleaved[k]);
  return v;
}

// Runs a python program (given as text) with the arguments; for files no tool makes.
inline void python(const TempDir& dir, const std::string& program,
                   const std::vector<std::string>& args = {}) {
  std::string script = dir.file("make.py");
  writeFile(script, program);
  std::vector<std::string> argv{"python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  tool(dir, argv);
}

}  // namespace vek::test
