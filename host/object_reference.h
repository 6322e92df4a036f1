#pragma once
// The reference of the built-in objects (docs/objects.md), made from the registry itself: per
// family its source file, per object its variants with their ports and descriptions, and its
// help text. A test compares the checked-in file with what this makes.
#include <string>

namespace vek {

// Markdown. Makes every object of the process's library once per variant it can reach.
std::string objectReference();

}  // namespace vek
