/*
 * Picks the parser state that reads a parameter's content, according to the parameter's value
 * type. A receive overload either stores a new state through keep or raises ParserException. The
 * caller then collects the state with grabParserState, which also passes on ownership. At most one
 * state is held at a time.
 */
#include "NqMediaLib/src/parser/ParamStateGenerator.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/parser/states/ParameterStates.h"
#include "libraries/nqmedialib/ParserException.h"

namespace NqMediaLib {

// The parser is a plain pointer that the destructor does not delete, so it must stay valid while
// the generator passes it to new states.
ParamStateGenerator::ParamStateGenerator(boost::shared_ptr<Project> project,
                                         boost::shared_ptr<Parametric const> parametric, Parser* parser)
    : m_project(project), m_parametric(parametric), m_parser(parser)
{
}

ParamStateGenerator::~ParamStateGenerator()
{
    // Frees a state that nobody collected; after a grab the pointer is null and the delete does
    // nothing.
    delete m_state;
}

ParserState* ParamStateGenerator::grabParserState()
{
    ParserState* const state = m_state;
    // Clearing the member hands ownership to the caller; otherwise the destructor would delete the
    // state a second time. Another grab returns null until a receive call stores a new state.
    m_state = nullptr;
    return state;
}

void ParamStateGenerator::keep(ParserState* state)
{
    // An uncollected earlier state is dropped here. The argument must not be the state already
    // held, since that would store a deleted pointer.
    delete m_state;
    m_state = state;
}

void ParamStateGenerator::unimplemented()
{
    throw ParserException("Trying to read unimplemnted parameter data type", 0, 0);
}

// The interpolating parameters of the model dispatch as their value type; a
// parameter of such a type that does not interpolate has no state that reads it.
template <class T> void ParamStateGenerator::interpolating(boost::shared_ptr<Parameter<T>> parameter)
{
    // The cast shares ownership with the parameter and comes back empty for a different class, or
    // for an empty argument, so both end in the exception below.
    boost::shared_ptr<InterpolatingParam<T> const> const interpolating =
        boost::dynamic_pointer_cast<InterpolatingParam<T> const>(parameter);
    if (!interpolating)
        unimplemented();
    // Reached only with a valid cast, because unimplemented throws. The new state is built before
    // keep runs, so a throwing constructor leaves the held state in place.
    keep(new InterpolatingParamState<T>(m_project, interpolating, m_parametric, m_parser));
}

// Parameters whose values are themselves interpolators are refused for all eight element types,
// and the held state stays untouched.
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<AudioPosition>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Color>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Point>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<Rect<float>>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<double>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<float>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<int>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<Interpolater<TransformMatrix>>>>)
{
    unimplemented();
}
// Refused outright, without the cast that interpolating tries, so even an interpolating parameter
// of this type raises the exception.
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<AudioPosition>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<Color>> parameter)
{
    interpolating<Color>(parameter);
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<Point>> parameter)
{
    interpolating<Point>(parameter);
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<Rect<float>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<TransformMatrix>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<double>> parameter)
{
    interpolating<double>(parameter);
}
// Unlike double, float has no state here; the two are separate Parameter types, so a float
// parameter does not fall back to the double overload.
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<float>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<int>>)
{
    unimplemented();
}
// File parameters do not raise: they get a NullState, which receives the parser but not the
// parameter.
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<boost::shared_ptr<IMFile>>>)
{
    keep(new NullState(m_parser));
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<std::string>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<std::list<Rect<float>>>>)
{
    unimplemented();
}
void ParamStateGenerator::receive(boost::shared_ptr<Parameter<CaptionData>>)
{
    unimplemented();
}

}  // namespace NqMediaLib
