/*
 * Gives the two reference-counting classes their out-of-line destructors.
 */
#include "platform/nqmedialib/RefCounter.h"
#include "platform/nqmedialib/VectorNode.h"

namespace NqMediaLib {

RefCounter::~RefCounter() = default;
VectorNode::~VectorNode() = default;

} // namespace NqMediaLib
