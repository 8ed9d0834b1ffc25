/*
 * Pairs class-level new and delete with SmallObjectPool and supplies an empty default description.
 */
#include "libraries/nqmedialib/NqObject.h"

#include "libraries/nqmedialib/SmallObjectPool.h"

namespace NqMediaLib {

void* NqObject::operator new(std::size_t size)
{
    return SmallObjectPool::allocate(size);
}

// The virtual destructor makes size that of the most derived object, matching what operator new
// asked for.
void NqObject::operator delete(void* object, std::size_t size) noexcept
{
    SmallObjectPool::deallocate(object, size);
}

NqObject::~NqObject() = default;

std::string NqObject::description() const
{
    return std::string();
}

}  // namespace NqMediaLib
