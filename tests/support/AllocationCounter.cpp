#include "tests/support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Our operator delete frees what our operator new got from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
thread_local long t_allocations = 0;
thread_local long t_failAt = 0;
}  // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (++t_allocations == t_failAt)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The non-throwing form counts and fails like the other, so that what it
// gives back is freed by our operator delete.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace OstrelTest {

long allocationCount()
{
    return g_allocations.load();
}

void failAllocationOnThisThread(long n)
{
    t_allocations = 0;
    t_failAt = n;
}

long allocationsOnThisThread()
{
    return t_allocations;
}

}  // namespace OstrelTest
