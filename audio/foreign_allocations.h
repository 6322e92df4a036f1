#pragma once
// Leak-checking builds: the sound libraries load plug-ins whose constructors allocate and then
// unload them again, which the leak checker reports as leaks of ours. A ForeignAllocations
// scope around a call into those libraries leaves its allocations out of the check.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vek {

class ForeignAllocations {
 public:
  ForeignAllocations() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~ForeignAllocations() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  ForeignAllocations(const ForeignAllocations&) = delete;
  ForeignAllocations& operator=(const ForeignAllocations&) = delete;
};

}  // namespace vek
