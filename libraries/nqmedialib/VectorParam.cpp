/*
 * Groups several double parameters under one name. The constructor stores only the name and
 * defaults; create() and clone() then fill m_dimensions, one entry per default, so index i means
 * the same dimension in both vectors.
 */
#include "libraries/nqmedialib/VectorParam.h"

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/ModelParameters.h"

namespace NqMediaLib {

VectorParam::VectorParam(std::string const& name, std::vector<double> const& defaults)
    : m_name(name), m_defaults(defaults)
{
}

VectorParam::~VectorParam() = default;

boost::shared_ptr<VectorParam> VectorParam::create(boost::weak_ptr<ThreadSafe const> handle, std::string const& name,
                                                   std::initializer_list<double> defaults)
{
    boost::shared_ptr<VectorParam> const vector(new VectorParam(name, std::vector<double>(defaults)));
    vector->m_dimensions.reserve(vector->m_defaults.size());
    // The index goes into the name: "scale" with three defaults gives scale[0], scale[1] and
    // scale[2].
    for (std::size_t i = 0; i < vector->m_defaults.size(); ++i)
        vector->m_dimensions.push_back(
            makeInterpolatingParam<double>(handle, name + "[" + std::to_string(i) + "]", vector->m_defaults[i]));
    return vector;
}

boost::shared_ptr<VectorParam::Dimension const> VectorParam::at(int index) const
{
    // Checked while still signed: cast to size_t, -1 would become a huge index, and operator[]
    // does no check of its own.
    if (index < 0 || index >= numDimensions())
        throw NqMediaLibException("the vector parameter \"" + m_name + "\" has no dimension " + std::to_string(index));
    return m_dimensions[static_cast<std::size_t>(index)];
}

boost::shared_ptr<VectorParam> VectorParam::clone() const
{
    boost::shared_ptr<VectorParam> const copy(new VectorParam(m_name, m_defaults));
    copy->m_dimensions.reserve(m_dimensions.size());
    // Cloned one by one, since copying the pointers would leave both vectors sharing their
    // dimensions.
    for (auto const& dimension : m_dimensions)
        copy->m_dimensions.push_back(cloneParameter(dimension));
    return copy;
}

}  // namespace NqMediaLib
