// The address sanitizer's malloc and free hooks, for tests that count what a stretch of code
// allocates. PLOVERCRASH_HAVE_ALLOCATION_HOOKS is defined where the hooks exist (sanitizer
// builds); elsewhere the counting tests have nothing to count with.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*));
#define PLOVERCRASH_HAVE_ALLOCATION_HOOKS 1
#endif

namespace allocation_hooks {

// Allocations of every thread while `counting` holds.
inline std::atomic<bool> counting{false};
inline std::atomic<int> allocations{0};

[[maybe_unused]] inline void onMalloc(const volatile void*, std::size_t) {
  if (counting.load()) allocations.fetch_add(1);
}
[[maybe_unused]] inline void onFree(const volatile void*) {}

}  // namespace allocation_hooks
