#pragma once

#include "libraries/nqmedialib/MTVector.h"
#include "libraries/nqmedialib/XMLable.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace NqMediaLib {

class ParameterInterface;

// An object with a parametric time of its own that owns parameters and maps
// times between itself and them. The defaults map every time one to one and
// own no parameter.
class Parametric : public virtual XMLIdentified {
public:
    typedef MTVector<boost::shared_ptr<ParameterInterface const>> ParameterVector;

    Parametric() = default;
    Parametric(Parametric const&) = default;
    ~Parametric() override;

    virtual double doubleParametricTransform(boost::shared_ptr<ParameterInterface const> parameter, double time,
                                             double other) const;
    virtual double toParameterTime(boost::shared_ptr<ParameterInterface const> parameter, double time) const;
    virtual double fromParameterTime(boost::shared_ptr<ParameterInterface const> parameter, double time) const;
    virtual long long fromGlobalToParametricTime(long long time) const;
    virtual long long fromParametricToGlobalTime(long long time) const;
    virtual int numParameters() const;
    // The owned parameters; the project stays read-locked while the vector lives.
    virtual std::unique_ptr<ParameterVector> parameterVector() const = 0;
    // The owned parameter with that name, or an empty pointer.
    virtual boost::shared_ptr<ParameterInterface const> paramWithName(std::string const& name) const;
};

}  // namespace NqMediaLib
