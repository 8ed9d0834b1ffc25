#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

class Parametric;
class Project;
template <class T> class InterpolatingParam;

// A Keyframes element: the complete keyframe list of one parameter. Made, it
// removes every keyframe the parameter has (one undoable command each, at the
// parameter's own times, in ascending order); each Keyframe child then adds
// one keyframe (time, value) through an undoable command. The time is a whole
// number of the parameter's own ticks; the value is read by the value type's
// text reader and must be consumed whole, and every number in it must be
// finite; or it is read by `read` when one is given (a reader that also
// refuses other values the parameter cannot take).
template <class P> class KeyframesState : public ParserState {
public:
    typedef typename P::type (*Reader)(std::string const& text);

    KeyframesState(boost::shared_ptr<Project> project, boost::shared_ptr<P const> parameter,
                   boost::shared_ptr<Parametric const> parametric, Parser* parser, Reader read = nullptr);
    ~KeyframesState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;
    ParserState* startKeyframe(char const* name, char const** atts);

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<P const> m_parameter;
    boost::shared_ptr<Parametric const> m_parametric;
    Reader m_read;
};

// A plain or step parameter element: only its Keyframes child is read.
template <class P> class ParameterState : public ParserState {
public:
    ParameterState(boost::shared_ptr<Project> project, boost::shared_ptr<P const> parameter,
                   boost::shared_ptr<Parametric const> parametric, Parser* parser);
    ~ParameterState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;
    ParserState* startKeyframes(char const* name, char const** atts);

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<P const> m_parameter;
    boost::shared_ptr<Parametric const> m_parametric;
};

// An interpolating parameter element: its Keyframes child gives the values,
// its Parameters child the "interpolater" sub-parameter (the interpolator of
// each span). The keyframes' values are read with `read` when one is given
// (see KeyframesState).
template <class T> class InterpolatingParamState : public ParserState {
public:
    typedef T (*Reader)(std::string const& text);

    InterpolatingParamState(boost::shared_ptr<Project> project,
                            boost::shared_ptr<InterpolatingParam<T> const> parameter,
                            boost::shared_ptr<Parametric const> parametric, Parser* parser, Reader read = nullptr);
    ~InterpolatingParamState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;
    ParserState* startKeyframes(char const* name, char const** atts);

private:
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<InterpolatingParam<T> const> m_parameter;
    boost::shared_ptr<Parametric const> m_parametric;
    Reader m_read;
};

}  // namespace NqMediaLib
