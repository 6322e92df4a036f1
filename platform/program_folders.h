#pragma once
// Where the running program keeps the libraries it loads at run time. In the build tree they lie
// beside the executable; an installed engine finds them in lib/vek/ beside its bin/ folder. Both
// are derived from the executable's own path, never from the working directory.
#include <string>
#include <vector>

namespace vek {

// The folder of the running executable, empty when it cannot be read.
std::string executableFolder();

// The folders that hold the program's run-time libraries, in lookup order: the executable's
// folder, then the installed layout's lib/vek/ when it exists.
std::vector<std::string> libraryFolders();

}  // namespace vek
