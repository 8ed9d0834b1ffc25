/*
 * Replaces a parameter's keyframes with those listed in the document, through commands submitted
 * to the project. ParameterState and InterpolatingParamState stand for the parameter's element and
 * return a KeyframesState for its Keyframes child; that state empties the parameter when
 * constructed and then adds a keyframe per child. An interpolating parameter can also have a
 * Parameters child, whose interpolater is a parameter in its own right and is reached through a
 * handler chain. The parametric travels along this path, but the keyframe commands made here do
 * not receive it.
 */
#include "NqMediaLib/src/parser/states/ParameterStates.h"

#include "NqMediaLib/src/model/AddParameterKeyFrameCmd.h"
#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/model/RemoveParameterKeyFrameCmd.h"
#include "NqMediaLib/src/parser/ParameterHandlers.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Values.h"

#include <cstring>
#include <memory>

namespace NqMediaLib {

// ---- KeyframesState

template <class P>
KeyframesState<P>::KeyframesState(boost::shared_ptr<Project> project, boost::shared_ptr<P const> parameter,
                                  boost::shared_ptr<Parametric const> parametric, Parser* parser, Reader read)
    : ParserState(parser), m_project(project), m_parameter(parameter), m_parametric(parametric), m_read(read)
{
    // Each keyframe is removed at its own time: mapping the time through the
    // parametric and back is not exact for every time map (a scalar of 1.5
    // sends two keyframe times to one), so the removal commands get no
    // parametric and address the parameter's own keyframes.
    boost::shared_ptr<std::vector<long long>> const times = parameter->keyframeTimes();
    // A parameter with keyframes at 0, 40 and 100 gets three removal commands here, before the
    // first Keyframe child is seen. An empty Keyframes element therefore clears the parameter,
    // while leaving the element out keeps its keyframes.
    for (long long const time : *times)
        m_project->submitCommand(boost::shared_ptr<Command>(
            new RemoveParameterKeyFrameCmd<P>(boost::shared_ptr<Parametric const>(), m_parameter, time)));
}

template <class P> KeyframesState<P>::~KeyframesState() = default;

template <class P> ParserState* KeyframesState<P>::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "Keyframe") == 0)
        return startKeyframe(name, atts);
    throwUnexpectedName(name, "KeyframesState");
}

template <class P> void KeyframesState<P>::endElement(char const*) {}

template <class P> ParserState* KeyframesState<P>::startKeyframe(char const*, char const** atts)
{
    typedef typename P::type T;
    AttributeMap map;
    // Time and value are required; leadInLength may be present, but the command below takes only
    // the other two.
    genMap("Keyframe State", "time value", "leadInLength", atts, map);
    long long const time = readValue<long long>(map["time"]);
    // Both texts are converted before the command is made, so an exception here adds no keyframe.
    // The removals and the keyframes submitted earlier stay submitted, as nothing in this class
    // reverts them.
    T const value = m_read ? m_read(map["value"]) : readKeyframeValue<T>(map["value"]);
    m_project->submitCommand(boost::shared_ptr<Command>(new AddParameterKeyFrameCmd<P>(m_parameter, time, value)));
    return new NullState(m_parser);
}

// ---- ParameterState

template <class P>
ParameterState<P>::ParameterState(boost::shared_ptr<Project> project, boost::shared_ptr<P const> parameter,
                                  boost::shared_ptr<Parametric const> parametric, Parser* parser)
    : ParserState(parser), m_project(project), m_parameter(parameter), m_parametric(parametric)
{
}

template <class P> ParameterState<P>::~ParameterState() = default;

template <class P> ParserState* ParameterState<P>::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "Keyframes") == 0)
        return startKeyframes(name, atts);
    throwUnexpectedName(name, "ParameterState");
}

template <class P> void ParameterState<P>::endElement(char const*) {}

template <class P> ParserState* ParameterState<P>::startKeyframes(char const*, char const**)
{
    // No reader is passed, so m_read is null in the new state and values are read by
    // readKeyframeValue for the parameter's type.
    return new KeyframesState<P>(m_project, m_parameter, m_parametric, m_parser);
}

// ---- InterpolatingParamState

template <class T>
InterpolatingParamState<T>::InterpolatingParamState(boost::shared_ptr<Project> project,
                                                    boost::shared_ptr<InterpolatingParam<T> const> parameter,
                                                    boost::shared_ptr<Parametric const> parametric, Parser* parser,
                                                    Reader read)
    : ParserState(parser), m_project(project), m_parameter(parameter), m_parametric(parametric), m_read(read)
{
}

template <class T> InterpolatingParamState<T>::~InterpolatingParamState() = default;

template <class T> ParserState* InterpolatingParamState<T>::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "Parameters") == 0) {
        // Only the interpolator sub-parameter is known inside.
        typedef Parameter<boost::shared_ptr<Interpolater<T>>> Interpolaters;
        // Any name but "interpolater" falls through to the error handler. This branch and the
        // Keyframes branch do not depend on each other, so the two elements may come in either
        // order.
        parser::HandlerChain chain(new parser::ParameterErrorHandler("Parameters"));
        chain.front(new parser::ParameterHandler<Interpolaters>("interpolater", m_parameter->interpolaterParam(),
                                                                m_parametric, m_project, m_parser));
        return new ChainParametersState(m_parser, chain);
    }
    if (std::strcmp(name, "Keyframes") == 0)
        return startKeyframes(name, atts);
    throwUnexpectedName(name, "InterpolatingParamState");
}

template <class T> void InterpolatingParamState<T>::endElement(char const*) {}

template <class T> ParserState* InterpolatingParamState<T>::startKeyframes(char const*, char const**)
{
    // The parameter is passed on as a Parameter<T>, to which its pointer converts, so the keyframe
    // state is the one instantiated below for the plain type. The reader goes along, and a null
    // one selects the type's default.
    return new KeyframesState<Parameter<T>>(m_project, m_parameter, m_parametric, m_parser, m_read);
}

// The member definitions exist only in this source file, so each type used elsewhere must be
// instantiated here or linking fails. One use covers the value keyframes of T and also the
// interpolater parameter with its keyframes.
#define NQ_INTERPOLATING_STATES(T)                                                                                     \
    template class InterpolatingParamState<T>;                                                                         \
    template class KeyframesState<Parameter<T>>;                                                                       \
    template class ParameterState<Parameter<boost::shared_ptr<Interpolater<T>>>>;                                      \
    template class KeyframesState<Parameter<boost::shared_ptr<Interpolater<T>>>>;

NQ_INTERPOLATING_STATES(double)
NQ_INTERPOLATING_STATES(float)
NQ_INTERPOLATING_STATES(Color)
NQ_INTERPOLATING_STATES(Point)
NQ_INTERPOLATING_STATES(AudioPosition)

#undef NQ_INTERPOLATING_STATES

template class ParameterState<Parameter<std::string>>;
template class KeyframesState<Parameter<std::string>>;
// These parameters have no interpolating state, so each needs just the pair of ParameterState and
// KeyframesState; instantiating one without the other would leave callers or startKeyframes
// without a definition.
template class ParameterState<LeftParameter<std::string>>;
template class KeyframesState<LeftParameter<std::string>>;
template class ParameterState<LeftParameter<CaptionData>>;
template class KeyframesState<LeftParameter<CaptionData>>;

}  // namespace NqMediaLib
