// Feeds arbitrary bytes to the MIDI file reader as a file: every track is read to its end with
// meta searches between, twice (after a rewind). Reading must end and stay inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "midi/smf.h"

namespace {

// One in-memory file reused for every input; the reader opens it by its /proc name.
int memoryFile() {
  static int fd = memfd_create("fuzz_smf", 0);
  return fd;
}

volatile unsigned touched = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memoryFile();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int32_t format = 0, tracks = 0;
  SmfHandle* h = OpenSMF(path, &format, 'r', &tracks);
  if (h == nullptr) return 0;
  GetSMFResolution(h);
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t t = 0; t < tracks && t < 16; ++t) {
      SmfEvent events[5];
      size_t records = 0;
      for (int32_t n; (n = ReadSMF(h, t, events, 5)) > 0;) {
        records += size_t(n);
        if (records > size) __builtin_trap();  // every record takes a byte of the file
        uint8_t* meta;
        uint32_t length;
        // Both ends of the data are read, so the sanitizer sees a data pointer that is short.
        if (ReadMetaEvent(h, t, int32_t(records % 128), &meta, &length) >= 0 && length > 0)
          touched = touched + meta[0] + meta[length - 1];
      }
    }
    RewindSMF(h);
  }
  CloseSMF(h);
  return 0;
}
