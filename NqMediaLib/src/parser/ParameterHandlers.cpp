/*
 * Turns a parameter element's attributes into the parser state that will read the element, by
 * walking a chain of links. A named link compares the element's name with its own and on a match
 * makes the state; otherwise it hands the attributes to the next link. The effect link instead
 * looks the name up on its effect. The two Parameters states further down own such a chain through
 * its head and delete it with themselves.
 */
#include "NqMediaLib/src/parser/ParameterHandlers.h"

#include "NqMediaLib/src/model/InterpolatingParam.h"
#include "NqMediaLib/src/model/LeftParameter.h"
#include "NqMediaLib/src/parser/ParamStateGenerator.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/ParameterStates.h"
#include "NqMediaLib/src/parser/states/VectorParamState.h"
#include "libraries/nqmedialib/Effect.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Values.h"
#include "libraries/nqmedialib/VectorParam.h"

#include <type_traits>

namespace NqMediaLib {
namespace parser {

template <class P>
void addParameterSymbolTableEntry(std::map<std::string, std::string>& atts, boost::shared_ptr<P const>, Parser*)
{
    // The result is unused, but the conversion still rejects a bad id. For an element without one,
    // operator[] adds an empty entry and the conversion is given that.
    readValue<unsigned int>(atts["id"]);
}

template <class P>
void addInterpolatingParamSymbolTableEntry(std::map<std::string, std::string>& atts,
                                           boost::shared_ptr<P const> parameter, Parser* parser)
{
    unsigned int const id = readValue<unsigned int>(atts["id"]);
    // The id is converted before this test, so a bad one also fails for float and AudioPosition,
    // which enter nothing.
    if constexpr (std::is_same_v<P, InterpolatingParam<double>>)
        parser->symbolTable()->addParameterSymbol<InterpolatingParam<double> const>(id, parameter);
}

template <class P> ParserState* TypedParameterHandler<P>::startParameter(std::map<std::string, std::string>& attributes)
{
    // The first match ends the walk: of two links with the same name, only the one nearer the head
    // is used.
    if (attributes["name"] == m_name)
        return take(attributes);
    if (!m_next)
        throw NqMediaLibException("parameter handler hit a dead end");
    return m_next->startParameter(attributes);
}

template <class P> ParserState* ParameterHandler<P>::take(std::map<std::string, std::string>& attributes)
{
    // Reading the id before the allocation means a bad id raises while there is no state to leak.
    addParameterSymbolTableEntry<P>(attributes, this->m_parameter, this->m_parser);
    return new ParameterState<P>(this->m_project, this->m_parameter, this->m_parametric, this->m_parser);
}

template <class P> ParserState* InterpolatingParamHandler<P>::take(std::map<std::string, std::string>& attributes)
{
    typedef typename P::type T;
    addInterpolatingParamSymbolTableEntry<P>(attributes, this->m_parameter, this->m_parser);
    return new InterpolatingParamState<T>(this->m_project, this->m_parameter, this->m_parametric, this->m_parser);
}

ParserState* VectorParamHandler::take(std::map<std::string, std::string>&)
{
    return new VectorParamState(m_parser, m_parametric, m_parameter, m_project);
}

ParameterErrorHandler::~ParameterErrorHandler()
{
    delete m_next;
}

ParserState* ParameterErrorHandler::startParameter(std::map<std::string, std::string>& attributes)
{
    // The zeros are placeholders: during a parse, failInCallback writes expat's line and column
    // into the exception.
    throw ParserException("Unexpected parameter \"" + attributes["name"] + "\" in " + m_context, 0, 0);
}

ParseParameterHandler* ParameterErrorHandler::setChild(ParseParameterHandler* next)
{
    m_next = next;
    return this;
}

EffectParameterHandler::EffectParameterHandler(boost::shared_ptr<GenericEffect> effect,
                                               boost::shared_ptr<Project> project, Parser* parser)
    : m_effect(effect), m_project(project), m_parser(parser)
{
}

EffectParameterHandler::~EffectParameterHandler()
{
    delete m_next;
}

// An element is never passed on to m_next, which is only owned here, so links placed behind this
// one are not asked.
ParserState* EffectParameterHandler::startParameter(std::map<std::string, std::string>& attributes)
{
    std::string const& name = attributes["name"];
    boost::shared_ptr<ParameterInterface> const parameter = m_effect->parameterWithName(name);
    if (!parameter)
        throw ParserException("Generic Effect:" + m_effect->name() + " does not have a parameter:" + name, 0, 0);
    // The generator owns the new state until grabParserState hands it over, so a throwing receive
    // leaks nothing. If no state was made, null goes back and NqPStartElement raises "No state for
    // element".
    ParamStateGenerator generator(m_project, boost::shared_ptr<Parametric const>(m_effect), m_parser);
    parameter->receiveDispatcher(&generator);
    return generator.grabParserState();
}

ParseParameterHandler* EffectParameterHandler::setChild(ParseParameterHandler* next)
{
    m_next = next;
    return this;
}

// The template bodies are in this source file, so a value type used elsewhere must be instantiated
// here or its users fail to link.
#define NQ_PARAMETER_HANDLER(P)                                                                                        \
    template void addParameterSymbolTableEntry<P>(std::map<std::string, std::string>&, boost::shared_ptr<P const>,     \
                                                  Parser*);                                                            \
    template class TypedParameterHandler<P>;                                                                           \
    template class ParameterHandler<P>;
#define NQ_INTERPOLATING_HANDLER(P)                                                                                    \
    template void addInterpolatingParamSymbolTableEntry<P>(std::map<std::string, std::string>&,                        \
                                                           boost::shared_ptr<P const>, Parser*);                       \
    template class TypedParameterHandler<P>;                                                                           \
    template class InterpolatingParamHandler<P>;

NQ_PARAMETER_HANDLER(Parameter<std::string>)
NQ_PARAMETER_HANDLER(LeftParameter<std::string>)
NQ_PARAMETER_HANDLER(LeftParameter<CaptionData>)
NQ_PARAMETER_HANDLER(Parameter<boost::shared_ptr<Interpolater<double>>>)
NQ_PARAMETER_HANDLER(Parameter<boost::shared_ptr<Interpolater<float>>>)
NQ_PARAMETER_HANDLER(Parameter<boost::shared_ptr<Interpolater<Color>>>)
NQ_PARAMETER_HANDLER(Parameter<boost::shared_ptr<Interpolater<Point>>>)
NQ_PARAMETER_HANDLER(Parameter<boost::shared_ptr<Interpolater<AudioPosition>>>)
NQ_INTERPOLATING_HANDLER(InterpolatingParam<double>)
NQ_INTERPOLATING_HANDLER(InterpolatingParam<float>)
NQ_INTERPOLATING_HANDLER(InterpolatingParam<AudioPosition>)
template class TypedParameterHandler<VectorParam>;

#undef NQ_PARAMETER_HANDLER
#undef NQ_INTERPOLATING_HANDLER

}  // namespace parser

GenericParametersState::GenericParametersState(Parser* parser, std::string const& name)
    : ParametersState(parser), m_head(new parser::ParameterErrorHandler(name))
{
}

GenericParametersState::~GenericParametersState()
{
    delete m_head;
}

void GenericParametersState::pushFront(parser::ParseParameterHandler* handler)
{
    // The old head must be linked behind the handler before m_head moves, or the handler would
    // become its own next link. Pushing A and then B gives the order B, A, error handler.
    handler->setChild(m_head);
    m_head = handler;
}

// release() empties the builder, so the chain has one owner and is not deleted twice. The base is
// constructed first; if that throws, the builder still owns the chain.
ChainParametersState::ChainParametersState(Parser* parser, parser::HandlerChain& chain)
    : ParametersState(parser), m_head(chain.release())
{
}

ChainParametersState::~ChainParametersState()
{
    delete m_head;
}

}  // namespace NqMediaLib
