/*
 * Builds the camera's vectors and scalars with their defaults, deep-copies them one by one, and
 * flattens them into a single list of parameters. Every parameter is made with the same project
 * handle.
 */
#include "libraries/nqmedialib/Camera.h"

#include "libraries/nqmedialib/ModelParameters.h"

namespace NqMediaLib {

CameraParameters::CameraParameters(boost::weak_ptr<ThreadSafe const> handle)
    : m_eyePosition(VectorParam::create(handle, "eyePosition", {0.0, 0.0, -1000.0})),
      m_eyeLookAtPosition(VectorParam::create(handle, "eyeLookAtPosition", {0.0, 0.0, 0.0})),
      m_eyeUpVector(VectorParam::create(handle, "eyeUpVector", {0.0, 1.0, 0.0})),
      m_fov(makeInterpolatingParam<float>(handle, "fov", 45.0f)),
      m_nearClipDistance(makeInterpolatingParam<float>(handle, "nearClipDistance", 1.0f)),
      m_farClipDistance(makeInterpolatingParam<float>(handle, "farClipDistance", 10000.0f))
{
}

// Copying the pointers alone would leave both cameras editing the same parameters, so each one is
// cloned.
CameraParameters::CameraParameters(CameraParameters const& other)
    : m_eyePosition(other.m_eyePosition->clone()), m_eyeLookAtPosition(other.m_eyeLookAtPosition->clone()),
      m_eyeUpVector(other.m_eyeUpVector->clone()), m_fov(cloneParameter(other.m_fov)),
      m_nearClipDistance(cloneParameter(other.m_nearClipDistance)),
      m_farClipDistance(cloneParameter(other.m_farClipDistance))
{
}

// Appends without clearing, and the entries are shared with the camera. With three dimensions per
// vector it adds 3 x 3 + 3 = 12 entries, fov at offset 9.
void CameraParameters::collect(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    for (auto const& vector : {m_eyePosition, m_eyeLookAtPosition, m_eyeUpVector})
        for (int i = 0; i < vector->numDimensions(); ++i)
            into.push_back(vector->at(i));
    into.push_back(m_fov);
    into.push_back(m_nearClipDistance);
    into.push_back(m_farClipDistance);
}

}  // namespace NqMediaLib
