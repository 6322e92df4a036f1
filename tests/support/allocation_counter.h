#pragma once
// Counts heap allocations made by the calling thread while a counter is alive.
#include <cstddef>

namespace vek::test {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  std::size_t count() const;
};

}  // namespace vek::test
