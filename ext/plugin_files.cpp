/*
 * Resolves paths with realpath and decides whether a file or folder lies inside one of the given
 * folders. Both public checks go through isOfType, which resolves the path first and then tests
 * type and place on the resolved name, so neither test sees an unresolved link.
 */
#include "ext/plugin_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace vek {

std::string resolvedPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

namespace {

bool inside(const std::string& real, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    const std::string base = resolvedPath(folder);
    if (base.empty()) continue;
    // The '/' after the base keeps /a/bc from counting as inside /a/b. The root needs its own
    // case, since its base already ends in '/'.
    if (base == "/" || (real.size() > base.size() && real.compare(0, base.size(), base) == 0 &&
                        real[base.size()] == '/'))
      return true;
  }
  return false;
}

bool isOfType(const std::string& path, const std::vector<std::string>& folders, mode_t type) {
  const std::string real = resolvedPath(path);
  struct stat s;
  if (real.empty() || stat(real.c_str(), &s) != 0 || (s.st_mode & S_IFMT) != type) return false;
  return inside(real, folders);
}

}  // namespace

bool isPluginFileInside(const std::string& path, const std::vector<std::string>& folders) {
  return isOfType(path, folders, S_IFREG);
}

bool isPluginFolderInside(const std::string& path, const std::vector<std::string>& folders) {
  return isOfType(path, folders, S_IFDIR);
}

}  // namespace vek
