#pragma once

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/ThreadSafe.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <initializer_list>
#include <string>
#include <vector>

namespace NqMediaLib {

// A vector-valued animated value: a fixed number of interpolating double
// parameters, one per dimension (x, y, z of a position; left, top, right,
// bottom of a crop). Dimension i is named "<name>[i]". Each dimension starts
// with one keyframe at time 0 holding its default.
class VectorParam : public NqObject {
public:
    typedef InterpolatingParam<double> Dimension;

    // One dimension per default value.
    static boost::shared_ptr<VectorParam> create(boost::weak_ptr<ThreadSafe const> handle, std::string const& name,
                                                 std::initializer_list<double> defaults);
    ~VectorParam() override;

    std::string description() const override { return m_name; }
    std::string const& name() const { return m_name; }
    int numDimensions() const { return static_cast<int>(m_dimensions.size()); }
    // Dimension index from 0; raises NqMediaLibException outside the dimensions.
    boost::shared_ptr<Dimension const> at(int index) const;
    // The value a dimension starts with.
    double defaultAt(int index) const { return m_defaults.at(static_cast<std::size_t>(index)); }

    // A deep copy with its own dimension parameters.
    boost::shared_ptr<VectorParam> clone() const;

private:
    VectorParam(std::string const& name, std::vector<double> const& defaults);

    std::string m_name;
    std::vector<double> m_defaults;
    std::vector<boost::shared_ptr<Dimension>> m_dimensions;
};

}  // namespace NqMediaLib
