#pragma once

#include "platform/nqmedialib/ThreadSafe.h"
#include "platform/nqmedialib/VectorParam.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <vector>

namespace NqMediaLib {

class ParameterInterface;

// The geometric transform of a picture (a visual media, a visual track, a
// visual mixer): five three-dimensional vector parameters, x, y, z each.
// Defaults: translation (0,0,0) pixels, rotation (0,0,0) degrees, shear
// (0,0,0), scale (1,1,1), anchor (0,0,0) pixels from the picture's centre.
class Transformer {
public:
    explicit Transformer(boost::weak_ptr<ThreadSafe const> handle);
    Transformer(Transformer const& other);  // deep copy
    Transformer& operator=(Transformer const&) = delete;
    virtual ~Transformer();

    boost::shared_ptr<VectorParam const> translation() const { return m_translation; }
    boost::shared_ptr<VectorParam const> rotation() const { return m_rotation; }
    boost::shared_ptr<VectorParam const> shear() const { return m_shear; }
    boost::shared_ptr<VectorParam const> scale() const { return m_scale; }
    boost::shared_ptr<VectorParam const> anchor() const { return m_anchor; }

    // Every dimension of the five vectors, in the order above.
    void collectTransformParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const;

private:
    boost::shared_ptr<VectorParam> m_translation;
    boost::shared_ptr<VectorParam> m_rotation;
    boost::shared_ptr<VectorParam> m_shear;
    boost::shared_ptr<VectorParam> m_scale;
    boost::shared_ptr<VectorParam> m_anchor;
};

}  // namespace NqMediaLib
