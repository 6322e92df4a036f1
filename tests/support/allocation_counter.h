#pragma once
// Counts heap calls made by the calling thread while a counter is alive: every form of new, and
// malloc, calloc, realloc, the aligned forms and free of the C allocator (also those libraries
// make). Sanitizer builds count the forms of new only.
#include <cstddef>

namespace vek::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  std::size_t count() const;
};

}  // namespace vek::test
