#pragma once
// VEK_CLONED_FOR_AVX2 before a function's first declaration compiles it twice, plain and for
// AVX2, and the program loader picks the form the machine runs (never with FMA: products and
// sums round as in the plain form). Under the thread sanitizer the loader's choice would run
// before the sanitizer's runtime is up, so there the plain form alone is built.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEK_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VEK_THREAD_SANITIZER 1
#endif

#if defined(__x86_64__) && !defined(VEK_THREAD_SANITIZER)
#define VEK_CLONED_FOR_AVX2 [[gnu::target_clones("avx2", "default")]]
#else
#define VEK_CLONED_FOR_AVX2
#endif
