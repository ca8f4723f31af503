// Counts heap allocations for the benchmarks (a separate file, so that the
// replaced operators are not inlined into the measured code).
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<std::size_t> benchAllocations{0};

void* operator new(std::size_t n) {
    benchAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
