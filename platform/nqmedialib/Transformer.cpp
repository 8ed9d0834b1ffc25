/*
 * Creates the five vectors of a transform under one shared handle, clones them one by one for a
 * copy so that the two can change apart, and lists their dimensions as separate parameters.
 */
#include "platform/nqmedialib/Transformer.h"

namespace NqMediaLib {

Transformer::Transformer(boost::weak_ptr<ThreadSafe const> handle)
    : m_translation(VectorParam::create(handle, "translation", {0.0, 0.0, 0.0})),
      m_rotation(VectorParam::create(handle, "rotation", {0.0, 0.0, 0.0})),
      m_shear(VectorParam::create(handle, "shear", {0.0, 0.0, 0.0})),
      m_scale(VectorParam::create(handle, "scale", {1.0, 1.0, 1.0})),
      m_anchor(VectorParam::create(handle, "anchor", {0.0, 0.0, 0.0}))
{
}

Transformer::Transformer(Transformer const& other)
    : m_translation(other.m_translation->clone()), m_rotation(other.m_rotation->clone()),
      m_shear(other.m_shear->clone()), m_scale(other.m_scale->clone()), m_anchor(other.m_anchor->clone())
{
}

Transformer::~Transformer() = default;

void Transformer::collectTransformParameters(std::vector<boost::shared_ptr<ParameterInterface const>>& into) const
{
    // The order is part of the result: with three dimensions each, translation x comes first and
    // anchor z fifteenth. What into already holds stays in front.
    for (auto const& vector : {m_translation, m_rotation, m_shear, m_scale, m_anchor})
        for (int i = 0; i < vector->numDimensions(); ++i)
            into.push_back(vector->at(i));
}

}  // namespace NqMediaLib
