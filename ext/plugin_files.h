#pragma once
// The rules for files that the engine loads plug-in code or plug-in data from: a file counts
// only when it is a regular file and the path, with every link resolved, stays inside one of
// the given folders (also resolved). A link inside a plug-in folder that points elsewhere, a
// device or a folder in place of a file, and a name with ".." that climbs out are refused.
#include <string>
#include <vector>

namespace vek {

// `path` with every link and ".." resolved; empty when it names nothing.
std::string resolvedPath(const std::string& path);

// True when `path` is a regular file whose resolved path lies inside one of `folders`.
bool isPluginFileInside(const std::string& path, const std::vector<std::string>& folders);
// The same for a folder (an LV2 bundle): a directory inside one of `folders`.
bool isPluginFolderInside(const std::string& path, const std::vector<std::string>& folders);

}  // namespace vek
