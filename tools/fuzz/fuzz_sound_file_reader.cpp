// The whole reader over arbitrary bytes, under a name ending in "3" (MPEG audio first) or not
// (libsndfile and the own WAV parser), with Ogg Vorbis tried for both; seeks included.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/failure.h"
#include "tables/sound_file_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  // The decoder library is built beside the engine, one folder above the fuzz targets.
  std::string self = (*argv)[0];
  std::string folder = self.substr(0, self.rfind('/') + 1);
  setenv("VEK_MPGLIB", (folder + "../../libvek_mpglib.so").c_str(), 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string base = "/tmp/vek-fuzz-reader-" + std::to_string(getpid());
  const std::string path = base + ((data[0] & 1) ? ".mp3" : ".snd");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  vek::SoundFileReader reader;
  try {
    reader.open(path, "fuzz");
    float l[700], r[700];
    reader.read(l, r, 700);
    if (data[0] & 2) reader.seekFraction(0.5, "fuzz");
    if (data[0] & 4) reader.seekTime(0.01, "fuzz");
    for (int k = 0; k < 64 && reader.read(l, r, 700) > 0; ++k) {
    }
  } catch (const vek::Failure&) {
  }
  std::remove(path.c_str());
  return 0;
}
