/*
 * Replaces the global C++ allocation functions and, outside sanitizer builds, the C allocator, so
 * that heap calls pass through code that can count them. Each counting function checks a flag of
 * the calling thread and adds to that thread's total before doing the real work. An
 * AllocationCounter clears the total and raises the flag for its lifetime. The C++ forms call
 * malloc and free, so where those are replaced too, one new adds two to the total.
 */
#include "tests/support/allocation_counter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// Per thread, so other threads' calls don't show. Constant initialisation lets malloc read these
// at any time without running a constructor.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (counting) ++allocations;
  // Raises small alignments to pointer size, then rounds the size up to a multiple: 100 bytes at
  // alignment 64 become 128.
  const std::size_t a = std::max(std::size_t(alignment), sizeof(void*));
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

// The nothrow forms are noexcept, so an escaping bad_alloc would end the program; it becomes null
// here.
void* allocateOrNull(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// Every form of the global allocation functions, so that each new meets its own delete.
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateOrNull(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocateAligned(size, a);
}
// All forms of delete can use free, because both malloc and aligned_alloc return memory that free
// accepts.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

// The C allocator too, for what libraries (vorbisfile, libsndfile, libc) allocate: calls go to
// glibc's own entry points. The sanitizers bring allocators of their own, which these would
// replace, so their builds count the C++ forms only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEK_COUNT_C_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VEK_COUNT_C_ALLOCATOR 0
#endif
#endif
#ifndef VEK_COUNT_C_ALLOCATOR
// Reached when neither the predefined macros nor __has_feature reported a sanitizer.
#define VEK_COUNT_C_ALLOCATOR 1
#endif

#if VEK_COUNT_C_ALLOCATOR
extern "C" {
// Declared by hand to reach glibc's allocator directly; calling malloc inside the replacement
// would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  if (counting) ++allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  if (counting) ++allocations;
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (counting) ++allocations;
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  if (counting) ++allocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (counting) ++allocations;
  // Reports errors by return value and leaves `*out` alone on failure. Alignment 4 fails the first
  // test on a 64-bit system, 24 the second (24 & 23 is 16).
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  // Releases add to the same total as allocations; freeing null does not count.
  if (p && counting) ++allocations;
  __libc_free(p);
}
}
#endif

namespace vek::test {

// Counters don't nest: a second one on the same thread restarts the total, and its end stops
// counting for the first.
AllocationCounter::AllocationCounter() {
  allocations = 0;
  counting = true;
}
AllocationCounter::~AllocationCounter() {
  counting = false;
}
// Must be called on the thread that made the counter, since the total belongs to that thread.
std::size_t AllocationCounter::count() const {
  return allocations;
}

}  // namespace vek::test
