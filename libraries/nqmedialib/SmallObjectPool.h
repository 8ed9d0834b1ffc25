#pragma once

#include <cstddef>
#include <new>

namespace NqMediaLib {

// The memory of the model's small objects (parameters, media, attributes,
// commands, parser states): blocks of up to 512 bytes in steps of 16, cut from
// 2 MB areas that the kernel may back with huge pages. A project of a 10 MB
// file holds some hundred megabytes in such objects; taking them from a few
// large areas spares a page fault per 4 kB page and malloc's bookkeeping
// per object. A freed block is kept for the next object of its size class by
// the thread that freed it, without a lock (an ending thread hands its blocks
// to the others); the areas stay with the process. Larger requests, and
// every request in sanitizer builds (so that the sanitizer sees each object),
// go to the global operator new.
namespace SmallObjectPool {

// At least size bytes aligned for any object of the default alignment;
// raises std::bad_alloc when no memory is left.
void* allocate(std::size_t size);

// Gives back a block from allocate with the same size.
void deallocate(void* block, std::size_t size) noexcept;

// The bytes of the blocks this thread took and gave back, taken minus given
// (each counted with its size class's block size); 0 where the pool passes
// every request on. For measurements on one thread.
long long bytesTakenByThisThread() noexcept;

}  // namespace SmallObjectPool

// A standard allocator over the pool, for objects made together with their
// shared pointer's count (boost::allocate_shared) and for the counts of
// shared pointers to pooled objects.
template <class T> class PoolAllocator {
public:
    typedef T value_type;

    PoolAllocator() noexcept = default;
    template <class U> PoolAllocator(PoolAllocator<U> const&) noexcept {}

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(SmallObjectPool::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { SmallObjectPool::deallocate(p, n * sizeof(T)); }

    template <class U> bool operator==(PoolAllocator<U> const&) const noexcept { return true; }
    template <class U> bool operator!=(PoolAllocator<U> const&) const noexcept { return false; }
};

}  // namespace NqMediaLib
