/*
 * Lets code that holds a parameter of unknown value type get it back fully typed, without casts.
 * ParameterImpl<T>::receiveDispatcher passes a shared pointer to itself as Parameter<T>, and the
 * compiler picks the matching receive overload for that T. The two visitors list the same value
 * types, one for mutable and one for constant parameters. A new value type needs an overload in
 * both, and then in every concrete visitor, because the overloads are pure virtual.
 */
#pragma once

#include "NqMediaLib/src/model/Rect.h"
#include "libraries/nqmedialib/Values.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <string>

namespace NqMediaLib {

// Declarations are enough here, as these types appear only inside shared pointers; a visitor that
// uses the parameter it receives needs the full definition.
template <class T> class Parameter;
template <class T> class Interpolater;
class IMFile;

// The visitor through which a parameter tells its value type: a parameter's
// receiveDispatcher calls the one receive overload for its own Parameter<X>.
class ParameterDispatcher {
public:
    virtual ~ParameterDispatcher();
    // In this first group the keyframe values are themselves interpolaters: a
    // LeftParameter<boost::shared_ptr<Interpolater<Color>>> arrives at the Color overload below,
    // not at the one for Parameter<Color>.
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<AudioPosition>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Color>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Point>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Rect<float>>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<double>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<float>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<int>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<TransformMatrix>>>>) = 0;
    // From here on the keyframes hold plain values. The visitor learns the value type, not the
    // concrete class: a LeftParameter<int> arrives as Parameter<int>.
    virtual void receive(boost::shared_ptr<Parameter<AudioPosition>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<Color>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<Point>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<Rect<float>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<TransformMatrix>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<double>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<float>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<int>>) = 0;
    // This type and the three after it have no interpolater overload in the group above.
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<IMFile>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<std::string>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<std::list<Rect<float>>>>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<CaptionData>>) = 0;
};

// The same visitor for constant parameters.
class ConstParameterDispatcher {
public:
    virtual ~ConstParameterDispatcher();
    // A constant parameter can only use this visitor, since a shared pointer to const does not
    // convert to one to non-const. The constness covers the parameter, not what its values point
    // to: valueAtTime still returns a pointer to a mutable interpolater.
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<AudioPosition>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Color>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Point>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Rect<float>>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<double>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<float>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<int>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<TransformMatrix>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<AudioPosition> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<Color> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<Point> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<Rect<float>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<TransformMatrix> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<double> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<float> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<int> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<boost::shared_ptr<IMFile>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<std::string> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<std::list<Rect<float>>> const>) = 0;
    virtual void receive(boost::shared_ptr<Parameter<CaptionData> const>) = 0;
};

}  // namespace NqMediaLib
