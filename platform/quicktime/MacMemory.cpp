/*
 * Implements handles as small heap records that pair a data pointer with its size. A handle is the
 * address of that pointer, so it stays valid when a resize moves the data. Calls leave their
 * result in a per-thread error code that MemError reads back, so it must be read before the next
 * call here.
 */
#include "platform/quicktime/MacMemory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The master pointer is the first member, so a Handle is the block record's
// address and the record can be found from it.
struct HandleBlock {
    char* ptr;
    long size;
};

thread_local OSErr tMemError = noErr;

// Valid only for handles made by allocate, because it relies on ptr being at offset 0 of the
// record.
HandleBlock* blockOf(Handle h)
{
    return reinterpret_cast<HandleBlock*>(h);
}

Handle allocate(long size, bool clear)
{
    if (size < 0) {
        tMemError = paramErr;
        return nullptr;
    }
    HandleBlock* b = new (std::nothrow) HandleBlock{nullptr, size};
    if (!b) {
        tMemError = memFullErr;
        return nullptr;
    }
    // Always allocate at least one byte so the master pointer is never null.
    b->ptr = static_cast<char*>(clear ? std::calloc(size_t(size) + 1, 1) : std::malloc(size_t(size) + 1));
    if (!b->ptr) {
        delete b;
        tMemError = memFullErr;
        return nullptr;
    }
    tMemError = noErr;
    return &b->ptr;
}

}  // namespace

Handle NewHandle(long size)
{
    return allocate(size, false);
}

Handle NewHandleClear(long size)
{
    return allocate(size, true);
}

void DisposeHandle(Handle h)
{
    if (!h) {
        tMemError = nilHandleErr;
        return;
    }
    HandleBlock* b = blockOf(h);
    std::free(b->ptr);
    delete b;
    tMemError = noErr;
}

long GetHandleSize(Handle h)
{
    if (!h) {
        tMemError = nilHandleErr;
        return 0;
    }
    tMemError = noErr;
    return blockOf(h)->size;
}

// The data may move, so a pointer copied from *h before the call must be fetched again.
void SetHandleSize(Handle h, long newSize)
{
    if (!h) {
        tMemError = nilHandleErr;
        return;
    }
    if (newSize < 0) {
        tMemError = paramErr;
        return;
    }
    HandleBlock* b = blockOf(h);
    char* p = static_cast<char*>(std::realloc(b->ptr, size_t(newSize) + 1));
    // A failed realloc leaves the old block alone, so the handle keeps its data and size.
    if (!p) {
        tMemError = memFullErr;
        return;
    }
    // Growing from 10 to 16 bytes clears bytes 10 to 15.
    if (newSize > b->size)
        std::memset(p + b->size, 0, size_t(newSize - b->size));
    b->ptr = p;
    b->size = newSize;
    tMemError = noErr;
}

OSErr PtrToHand(const void* p, Handle* result, long size)
{
    // A null p is accepted with size 0 and yields an empty handle; on failure *result is left
    // untouched.
    if (!result || (!p && size > 0))
        return tMemError = paramErr;
    Handle h = NewHandle(size);
    if (!h)
        return tMemError;
    if (size > 0)
        std::memcpy(*h, p, size_t(size));
    *result = h;
    return tMemError = noErr;
}

OSErr MemError()
{
    return tMemError;
}
