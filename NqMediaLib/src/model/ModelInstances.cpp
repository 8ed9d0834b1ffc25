// The parameter and interpolator templates for every value type the exporter
// uses, built once here.
#include "NqMediaLib/src/model/Interpolater.h"
#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/Rect.h"
#include "libraries/nqmedialib/Values.h"

#include <list>
#include <string>

namespace NqMediaLib {

// An explicit instantiation compiles the members of LeftParameter for the type even if nobody
// calls them. A type added here must therefore support them all: xmlBody, for one, needs an
// xml_representation for the value.
template class LeftParameter<int>;
template class LeftParameter<std::string>;
template class LeftParameter<Point>;
template class LeftParameter<Rect<float>>;
template class LeftParameter<std::list<Rect<float>>>;
template class LeftParameter<CaptionData>;

// T is pasted in as text, so a type name with a comma outside parentheses would be split into two
// macro arguments. The last line brings its own semicolon, so the uses below are written without
// one.
#define NQ_INTERPOLATING_INSTANCES(T)                                                                                  \
    template class Interpolater<T>;                                                                                    \
    template class LinearInterpolater<T>;                                                                              \
    template class LeftInterpolater<T>;                                                                                \
    template class EaseInInterpolater<T>;                                                                              \
    template class EaseOutInterpolater<T>;                                                                             \
    template class EaseInOutSinusoidalInterpolater<T>;                                                                 \
    template class EaseInOutDoubleExponentialSigmoidInterpolater<T>;                                                   \
    template class LeftParameter<boost::shared_ptr<Interpolater<T>>>;                                                  \
    template class InterpolatingParam<T>;                                                                              \
    template std::istream& operator>>(std::istream&, boost::shared_ptr<Interpolater<T>>&);

// For double this yields InterpolatingParam<double> and
// LeftParameter<boost::shared_ptr<Interpolater<double>>>, but no LeftParameter<double>. List a
// type only once, as a program may hold just one explicit instantiation definition of each
// specialization.
NQ_INTERPOLATING_INSTANCES(double)
NQ_INTERPOLATING_INSTANCES(float)
NQ_INTERPOLATING_INSTANCES(Color)
NQ_INTERPOLATING_INSTANCES(Point)
NQ_INTERPOLATING_INSTANCES(AudioPosition)

#undef NQ_INTERPOLATING_INSTANCES

}  // namespace NqMediaLib
