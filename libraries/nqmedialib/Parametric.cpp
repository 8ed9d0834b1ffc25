/*
 * Supplies the identity time mappings and a by-name search over whatever parameterVector returns.
 * A subclass that owns parameters overrides parameterVector and also numParameters, which stays 0
 * otherwise.
 */
#include "libraries/nqmedialib/Parametric.h"

#include "NqMediaLib/src/model/ParameterInterface.h"

namespace NqMediaLib {

Parametric::~Parametric() = default;

double Parametric::doubleParametricTransform(boost::shared_ptr<ParameterInterface const>, double time, double) const
{
    return time;
}

double Parametric::toParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const
{
    return time;
}

double Parametric::fromParameterTime(boost::shared_ptr<ParameterInterface const>, double time) const
{
    return time;
}

long long Parametric::fromGlobalToParametricTime(long long time) const
{
    return time;
}

long long Parametric::fromParametricToGlobalTime(long long time) const
{
    return time;
}

int Parametric::numParameters() const
{
    return 0;
}

// Empty entries are skipped and the first match wins. The local vector keeps the project
// read-locked during the search; the returned pointer shares ownership, so it stays valid after
// that lock ends.
boost::shared_ptr<ParameterInterface const> Parametric::paramWithName(std::string const& name) const
{
    std::unique_ptr<ParameterVector> const parameters = parameterVector();
    if (parameters)
        for (auto const& parameter : parameters->items)
            if (parameter && parameter->ident() == name)
                return parameter;
    return boost::shared_ptr<ParameterInterface const>();
}

}  // namespace NqMediaLib
