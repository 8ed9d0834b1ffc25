#pragma once

#include <string>

namespace NqMediaLib {

// Root of the project model's objects: a polymorphic base with a text
// description for diagnostics. It carries no data, so copying it copies nothing.
class NqObject {
public:
    NqObject() = default;
    NqObject(NqObject const&) = default;
    NqObject& operator=(NqObject const&) = default;
    virtual ~NqObject();

    virtual std::string description() const;
};

}  // namespace NqMediaLib
