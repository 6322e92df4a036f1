/*
 * Fills a table of libsndfile function pointers on the first get() and hands the same table to
 * later callers.
 */
#include "tables/sndfile_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace vek {

namespace {

template <class Function>
void find(void* handle, const char* name, Function& slot) {
  // dlsym gives null for a missing symbol, which canRead() and canWrite() then see.
  slot = reinterpret_cast<Function>(dlsym(handle, name));
}

SndfileLibrary load() {
  SndfileLibrary lib;
  const char* name = std::getenv("VEK_LIBSNDFILE");
  if (!name) name = "libsndfile.so.1";
  if (!*name) return lib;
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return lib;
  find(handle, "sf_open", lib.open);
  find(handle, "sf_open_fd", lib.openFd);
  find(handle, "sf_readf_float", lib.readfFloat);
  find(handle, "sf_writef_float", lib.writefFloat);
  find(handle, "sf_seek", lib.seek);
  find(handle, "sf_close", lib.close);
  find(handle, "sf_command", lib.command);
  find(handle, "sf_strerror", lib.strerror);
  return lib;
}

}  // namespace

const SndfileLibrary& SndfileLibrary::get() {
  // Concurrent first callers wait for a single load(); a failed one is kept, not retried.
  static const SndfileLibrary library = load();
  return library;
}

}  // namespace vek
