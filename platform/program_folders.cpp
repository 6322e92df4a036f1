/*
 * Finds the executable through /proc and derives the library folders from its path; if that path
 * cannot be read, the list is empty.
 */
#include "platform/program_folders.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vek {

namespace {

// bin/ and lib/vek/ of one installation prefix.
constexpr const char* kInstalledLibraryFolder = "/../lib/vek";

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string executableFolder() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string file(path, std::size_t(n));
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::vector<std::string> libraryFolders() {
  std::vector<std::string> folders;
  std::string exe = executableFolder();
  if (exe.empty()) return folders;
  // Built before exe is moved into the list, after which exe can no longer be relied on.
  std::string installed = exe + kInstalledLibraryFolder;
  folders.push_back(std::move(exe));
  if (isFolder(installed)) folders.push_back(std::move(installed));
  return folders;
}

}  // namespace vek
