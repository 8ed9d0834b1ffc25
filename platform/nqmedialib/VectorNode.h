#pragma once

#include "platform/nqmedialib/NqObject.h"
#include "platform/nqmedialib/RefCounter.h"

namespace NqMediaLib {

// A node of a vector graphic (a callout's drawing), kept alive by refcount_ptr.
class VectorNode : public NqObject, public RefCounter {
public:
    VectorNode() = default;
    ~VectorNode() override;
};

} // namespace NqMediaLib
