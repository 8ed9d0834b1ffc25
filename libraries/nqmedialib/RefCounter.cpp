/*
 * Holds the out-of-line parts of the counted base and of vector nodes, which form a tree: a node
 * owns its children by count but knows its parent by plain pointer.
 */
#include "libraries/nqmedialib/RefCounter.h"
#include "libraries/nqmedialib/VectorNode.h"

#include "NqMediaLib/src/model/Parameter.h"
#include "libraries/nqmedialib/Exceptions.h"

namespace NqMediaLib {

RefCounter::~RefCounter() = default;
VectorNode::~VectorNode() = default;

}  // namespace NqMediaLib

namespace NqMediaLib {

// The node comes back with a count of 0; a refcount_ptr or addChild must take it for it to be
// freed.
VectorNode* VectorNode::create(boost::weak_ptr<ThreadSafe const> handle, std::string const& kind, VectorNode* parent)
{
    VectorNode* const node = new VectorNode();
    node->m_handle = handle;
    node->m_kind = kind;
    node->m_parent = parent;
    return node;
}

void VectorNode::addChild(VectorNode* child)
{
    if (!child)
        throw NqMediaLibException("an empty vector node cannot be a child");
    // Raises a new child's count from 0 to 1; its m_parent is not changed here.
    m_children.push_back(refcount_ptr<VectorNode const>(child));
}

void VectorNode::addParameter(boost::shared_ptr<Parameter<double>> parameter)
{
    m_doubles.push_back(parameter);
}

// Strings and doubles go to separate lists, so their relative order is not kept.
void VectorNode::addParameter(boost::shared_ptr<Parameter<std::string>> parameter)
{
    m_strings.push_back(parameter);
}

}  // namespace NqMediaLib
