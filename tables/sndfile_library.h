#pragma once
// libsndfile, loaded once on first use at run time. The file name comes from the setting
// VEK_LIBSNDFILE (default "libsndfile.so.1"); an empty value means the library is absent. The
// library stays loaded for the life of the process. Any thread.
#include <sndfile.h>

namespace vek {

struct SndfileLibrary {
  decltype(&::sf_open) open = nullptr;
  decltype(&::sf_open_fd) openFd = nullptr;
  decltype(&::sf_readf_float) readfFloat = nullptr;
  decltype(&::sf_writef_float) writefFloat = nullptr;
  decltype(&::sf_seek) seek = nullptr;
  decltype(&::sf_close) close = nullptr;
  decltype(&::sf_command) command = nullptr;
  decltype(&::sf_strerror) strerror = nullptr;

  // Writing needs sf_writef_float besides sf_open and sf_close; reading reads a descriptor the
  // reader opened (sf_open_fd) with sf_readf_float.
  bool canWrite() const { return open && close && writefFloat; }
  bool canRead() const { return openFd && close && readfFloat; }

  static const SndfileLibrary& get();
};

}  // namespace vek
