#pragma once

#include <cstddef>
#include <string>

namespace NqMediaLib {

// Root of the project model's objects: a polymorphic base with a text
// description for diagnostics. It carries no data, so copying it copies nothing.
// Objects made with new take their memory from the small-object pool.
class NqObject {
public:
    static void* operator new(std::size_t size);
    static void operator delete(void* object, std::size_t size) noexcept;

    NqObject() = default;
    NqObject(NqObject const&) = default;
    NqObject& operator=(NqObject const&) = default;
    virtual ~NqObject();

    virtual std::string description() const;
};

}  // namespace NqMediaLib
