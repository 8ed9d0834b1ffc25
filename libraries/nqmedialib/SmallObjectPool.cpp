#include "libraries/nqmedialib/SmallObjectPool.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace NqMediaLib {

namespace SmallObjectPool {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool pooled = false;
#else
constexpr bool pooled = true;
#endif

constexpr std::size_t step = 16;
constexpr std::size_t largest = 512;
constexpr std::size_t classCount = largest / step;
constexpr std::size_t areaBytes = std::size_t(2) << 20;

static_assert(step >= alignof(std::max_align_t) && step % alignof(std::max_align_t) == 0,
              "blocks must keep the default alignment");

struct FreeBlock {
    FreeBlock* next;
};

// The blocks that ended threads left behind, for any thread to take. Every
// member is trivially destructible, so it outlives every static object that
// frees its blocks when the program ends.
struct Shared {
    std::atomic_flag busy;
    FreeBlock* free[classCount];
};

constinit Shared shared{};

class SharedLock {
public:
    SharedLock()
    {
        while (shared.busy.test_and_set(std::memory_order_acquire)) {
            while (shared.busy.test(std::memory_order_relaxed))
                std::this_thread::yield();
        }
    }
    SharedLock(SharedLock const&) = delete;
    SharedLock& operator=(SharedLock const&) = delete;
    ~SharedLock() { shared.busy.clear(std::memory_order_release); }
};

// A thread's own blocks: it takes and gives back without a lock. Trivially
// destructible, so blocks freed by the thread's last destructors still find
// it; once the thread has handed its blocks over they go to the shared lists.
struct Cache {
    FreeBlock* free[classCount];
    FreeBlock* last[classCount];  // the last block of each list, for the hand-over
    char* next;
    char* end;
    long long inUse;
    bool handedOver;
};

constinit thread_local Cache cache{};

// Hands the thread's free blocks over to the shared lists when it ends.
class HandOver {
public:
    HandOver() = default;
    HandOver(HandOver const&) = delete;
    HandOver& operator=(HandOver const&) = delete;
    ~HandOver()
    {
        SharedLock const lock;
        for (std::size_t index = 0; index < classCount; ++index) {
            if (FreeBlock* const first = cache.free[index]) {
                cache.last[index]->next = shared.free[index];
                shared.free[index] = first;
                cache.free[index] = nullptr;
            }
        }
        cache.handedOver = true;
    }
};

thread_local HandOver handOver;

// A new area aligned to its size, so the kernel can back it with huge pages;
// null when the system has no memory to give.
char* newArea()
{
    void* const mapped =
        mmap(nullptr, 2 * areaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    std::uintptr_t const start = reinterpret_cast<std::uintptr_t>(mapped);
    std::uintptr_t const aligned = (start + areaBytes - 1) & ~(areaBytes - 1);
    if (aligned > start)
        munmap(mapped, aligned - start);
    std::uintptr_t const tail = aligned + areaBytes;
    std::uintptr_t const mappedEnd = start + 2 * areaBytes;
    if (mappedEnd > tail)
        munmap(reinterpret_cast<void*>(tail), mappedEnd - tail);
    // Only advice: without huge pages the area works with ordinary pages.
    madvise(reinterpret_cast<void*>(aligned), areaBytes, MADV_HUGEPAGE);
    return reinterpret_cast<char*>(aligned);
}

std::size_t classOf(std::size_t size)
{
    return size == 0 ? 0 : (size - 1) / step;
}

// A block of a class from the shared lists, or null.
FreeBlock* sharedBlock(std::size_t index)
{
    SharedLock const lock;
    FreeBlock* const block = shared.free[index];
    if (block)
        shared.free[index] = block->next;
    return block;
}

}  // namespace

void* allocate(std::size_t size)
{
    if (!pooled || size > largest)
        return ::operator new(size);
    std::size_t const index = classOf(size);
    std::size_t const bytes = (index + 1) * step;
    if (FreeBlock* const block = cache.free[index]) {
        // Freed blocks are seldom in the processor's cache any more: the
        // next one is fetched ahead for the next request of this class.
        FreeBlock* const next = block->next;
        __builtin_prefetch(next, 1);
        cache.free[index] = next;
        cache.inUse += static_cast<long long>(bytes);
        return block;
    }
    if (cache.handedOver || static_cast<std::size_t>(cache.end - cache.next) < bytes) {
        if (FreeBlock* const block = sharedBlock(index)) {
            cache.inUse += static_cast<long long>(bytes);
            return block;
        }
    }
    if (static_cast<std::size_t>(cache.end - cache.next) < bytes) {
        // The rest of the current area (less than one block of this class)
        // is left unused.
        char* const area = newArea();
        if (!area)
            throw std::bad_alloc();
        // Registers the hand-over at the thread's end.
        static_cast<void>(&handOver);
        cache.next = area;
        cache.end = area + areaBytes;
    }
    char* const block = cache.next;
    cache.next += bytes;
    cache.inUse += static_cast<long long>(bytes);
    return block;
}

void deallocate(void* block, std::size_t size) noexcept
{
    if (!block)
        return;
    if (!pooled || size > largest) {
        ::operator delete(block);
        return;
    }
    std::size_t const index = classOf(size);
    FreeBlock* const freed = static_cast<FreeBlock*>(block);
    cache.inUse -= static_cast<long long>((index + 1) * step);
    if (cache.handedOver) {
        SharedLock const lock;
        freed->next = shared.free[index];
        shared.free[index] = freed;
        return;
    }
    // Registers the hand-over at the thread's end.
    static_cast<void>(&handOver);
    if (!cache.free[index])
        cache.last[index] = freed;
    freed->next = cache.free[index];
    cache.free[index] = freed;
}

long long bytesTakenByThisThread() noexcept
{
    return cache.inUse;
}

}  // namespace SmallObjectPool

}  // namespace NqMediaLib
