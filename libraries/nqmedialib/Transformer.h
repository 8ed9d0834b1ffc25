#pragma once

#include "libraries/nqmedialib/LazyShared.h"
#include "libraries/nqmedialib/ThreadSafe.h"
#include "libraries/nqmedialib/VectorParam.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <vector>

namespace NqMediaLib {

class ParameterInterface;

// The geometric transform of a picture (a visual media, a visual track, a
// visual mixer): five three-dimensional vector parameters, x, y, z each.
// Defaults: translation (0,0,0) pixels, rotation (0,0,0) degrees, shear
// (0,0,0), scale (1,1,1), anchor (0,0,0) pixels from the picture's centre.
// Each vector is made when first asked for: most pictures keep the defaults.
class Transformer {
public:
    explicit Transformer(boost::weak_ptr<ThreadSafe const> handle);
    Transformer(Transformer const& other);  // deep copy
    Transformer& operator=(Transformer const&) = delete;
    virtual ~Transformer();

    boost::shared_ptr<VectorParam const> translation() const;
    boost::shared_ptr<VectorParam const> rotation() const;
    boost::shared_ptr<VectorParam const> shear() const;
    boost::shared_ptr<VectorParam const> scale() const;
    boost::shared_ptr<VectorParam const> anchor() const;

    // Every dimension of the five vectors, in the order above.
    void collectTransformParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const;

private:
    enum { Translation, Rotation, Shear, Scale, Anchor, VectorCount };

    boost::shared_ptr<VectorParam> const& vector(int which) const;

    boost::weak_ptr<ThreadSafe const> m_handle;
    LazyShared<VectorParam> m_vectors[VectorCount];
};

}  // namespace NqMediaLib
