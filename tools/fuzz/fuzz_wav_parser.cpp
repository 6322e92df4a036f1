// The own WAV parser over arbitrary bytes: a file it opens must read to its end without reading
// outside what the file holds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/failure.h"
#include "tables/sound_file_reader.h"

namespace {
std::string scratchFile(const char* suffix) {
  return "/tmp/vek-fuzz-" + std::to_string(getpid()) + suffix;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFile(".wav");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  vek::SoundFileReader reader({.mpeg = false, .sndfile = false});
  try {
    reader.open(path, "fuzz");
  } catch (const vek::Failure&) {
    return 0;
  }
  float l[300], r[300];
  while (reader.read(l, r, 300) > 0) {
  }
  return 0;
}
