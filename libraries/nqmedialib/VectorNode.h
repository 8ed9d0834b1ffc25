#pragma once

#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/RefCounter.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

template <class T> class Parameter;

// A node of a vector graphic (a callout's drawing), kept alive by refcount_ptr:
// its kind ("rect", "text", ...; what a kind draws is the renderer's), its
// child nodes in the order added, and its named double and string parameters.
class VectorNode : public NqObject, public RefCounter {
public:
    VectorNode() = default;
    ~VectorNode() override;

    // A new node (count 0: the first refcount_ptr keeps it); the parent is
    // only remembered (it does not own the node).
    static VectorNode* create(boost::weak_ptr<ThreadSafe const> handle, std::string const& kind, VectorNode* parent);

    std::string const& kind() const { return m_kind; }
    VectorNode const* parent() const { return m_parent; }
    std::vector<refcount_ptr<VectorNode const>> const& children() const { return m_children; }
    std::vector<boost::shared_ptr<Parameter<double> const>> const& doubleParameters() const { return m_doubles; }
    std::vector<boost::shared_ptr<Parameter<std::string> const>> const& stringParameters() const { return m_strings; }

    void addChild(VectorNode* child);
    void addParameter(boost::shared_ptr<Parameter<double>> parameter);
    void addParameter(boost::shared_ptr<Parameter<std::string>> parameter);

private:
    boost::weak_ptr<ThreadSafe const> m_handle;
    std::string m_kind;
    VectorNode const* m_parent = nullptr;
    std::vector<refcount_ptr<VectorNode const>> m_children;
    std::vector<boost::shared_ptr<Parameter<double> const>> m_doubles;
    std::vector<boost::shared_ptr<Parameter<std::string> const>> m_strings;
};

}  // namespace NqMediaLib
