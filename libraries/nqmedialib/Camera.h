#pragma once

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "libraries/nqmedialib/ThreadSafe.h"
#include "libraries/nqmedialib/VectorParam.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <vector>

namespace NqMediaLib {

class ParameterInterface;

// The virtual camera that looks at a composition (the timeline's and each
// visual mixer's): where the eye is, the point it looks at and its up vector
// (three dimensions each), its field of view in degrees and its near and far
// clipping distances. Defaults: eye (0,0,-1000), looking at (0,0,0), up
// (0,1,0), field of view 45, clipping 1 to 10000.
class CameraParameters {
public:
    explicit CameraParameters(boost::weak_ptr<ThreadSafe const> handle);
    CameraParameters(CameraParameters const& other);  // deep copy

    boost::shared_ptr<VectorParam const> eyePositionParam() const { return m_eyePosition; }
    boost::shared_ptr<VectorParam const> eyeLookAtPositionParam() const { return m_eyeLookAtPosition; }
    boost::shared_ptr<VectorParam const> eyeUpVectorParam() const { return m_eyeUpVector; }
    boost::shared_ptr<InterpolatingParam<float> const> fovParam() const { return m_fov; }
    boost::shared_ptr<InterpolatingParam<float> const> nearClipDistanceParam() const { return m_nearClipDistance; }
    boost::shared_ptr<InterpolatingParam<float> const> farClipDistanceParam() const { return m_farClipDistance; }

    // The parameters in the order above, the vectors by their dimensions.
    void collect(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const;

private:
    boost::shared_ptr<VectorParam> m_eyePosition;
    boost::shared_ptr<VectorParam> m_eyeLookAtPosition;
    boost::shared_ptr<VectorParam> m_eyeUpVector;
    boost::shared_ptr<InterpolatingParam<float>> m_fov;
    boost::shared_ptr<InterpolatingParam<float>> m_nearClipDistance;
    boost::shared_ptr<InterpolatingParam<float>> m_farClipDistance;
};

}  // namespace NqMediaLib
