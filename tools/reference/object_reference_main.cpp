// Writes the reference of the built-in objects to standard output:
//   build/tools/vek-object-reference > docs/objects.md
#include <cstdio>

#include "host/object_reference.h"

int main() {
  const std::string reference = vek::objectReference();
  std::fwrite(reference.data(), 1, reference.size(), stdout);
  return 0;
}
