// Replaces the global allocation functions of the test binary to count allocations, so tests
// can show that the packet paths allocate nothing.

#include <cstdlib>
#include <new>

#include "mpegts/test_util.h"

namespace vexa::mpegts::testing {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  vexa::mpegts::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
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
