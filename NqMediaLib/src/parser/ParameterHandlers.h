#pragma once

#include "NqMediaLib/src/parser/ParseParameterHandler.h"
#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace NqMediaLib {

class GenericEffect;
class Parametric;
class Parser;
class Project;
class VectorParam;
template <class T> class InterpolatingParam;

namespace parser {

// Converts a parameter element's id (an unsigned 32-bit number; anything else
// raises UnreadableValue) and drops it.
template <class P>
void addParameterSymbolTableEntry(std::map<std::string, std::string>& atts, boost::shared_ptr<P const> parameter,
                                  Parser* parser);

// Converts the id the same way; an interpolating double parameter is then
// entered in the parser's symbol table under it (replacing an earlier one),
// so that later elements can name it. Other value types are not entered.
template <class P>
void addInterpolatingParamSymbolTableEntry(std::map<std::string, std::string>& atts,
                                           boost::shared_ptr<P const> parameter, Parser* parser);

// What the typed links share: the name they answer, the parameter, the
// parametric whose time the keyframes use, the project and the parser, and
// the next link.
template <class P> class TypedParameterHandler : public ParseParameterHandler {
public:
    TypedParameterHandler(std::string const& name, boost::shared_ptr<P const> parameter,
                          boost::shared_ptr<Parametric const> parametric, boost::shared_ptr<Project> project,
                          Parser* parser)
        : m_name(name), m_parameter(parameter), m_parametric(parametric), m_project(project), m_parser(parser)
    {
    }
    TypedParameterHandler(TypedParameterHandler const&) = delete;
    TypedParameterHandler& operator=(TypedParameterHandler const&) = delete;
    ~TypedParameterHandler() override
    {
        delete m_next;
        m_next = nullptr;
    }

    ParserState* startParameter(std::map<std::string, std::string>& attributes) override;
    ParseParameterHandler* child() override { return m_next; }
    ParseParameterHandler* setChild(ParseParameterHandler* next) override
    {
        m_next = next;
        return this;
    }

protected:
    // Makes the state of a parameter element that this link takes.
    virtual ParserState* take(std::map<std::string, std::string>& attributes) = 0;

    std::string m_name;
    boost::shared_ptr<P const> m_parameter;
    boost::shared_ptr<Parametric const> m_parametric;
    boost::shared_ptr<Project> m_project;
    Parser* m_parser;
    ParseParameterHandler* m_next = nullptr;
};

// A plain or step parameter, read by a ParameterState<P>.
template <class P> class ParameterHandler : public TypedParameterHandler<P> {
public:
    using TypedParameterHandler<P>::TypedParameterHandler;

protected:
    ParserState* take(std::map<std::string, std::string>& attributes) override;
};

// An interpolating parameter (P = InterpolatingParam<T>), read by an
// InterpolatingParamState<T>.
template <class P> class InterpolatingParamHandler : public TypedParameterHandler<P> {
public:
    using TypedParameterHandler<P>::TypedParameterHandler;

protected:
    ParserState* take(std::map<std::string, std::string>& attributes) override;
};

// A vector parameter, read by a VectorParamState; the element's id is not read.
class VectorParamHandler : public TypedParameterHandler<VectorParam> {
public:
    using TypedParameterHandler<VectorParam>::TypedParameterHandler;

protected:
    ParserState* take(std::map<std::string, std::string>& attributes) override;
};

// The end of a chain: every element it is asked about raises
// "Unexpected parameter \"<name>\" in <context>".
class ParameterErrorHandler : public ParseParameterHandler {
public:
    explicit ParameterErrorHandler(std::string const& context) : m_context(context) {}
    ParameterErrorHandler(ParameterErrorHandler const&) = delete;
    ParameterErrorHandler& operator=(ParameterErrorHandler const&) = delete;
    ~ParameterErrorHandler() override;

    ParserState* startParameter(std::map<std::string, std::string>& attributes) override;
    ParseParameterHandler* child() override { return m_next; }
    ParseParameterHandler* setChild(ParseParameterHandler* next) override;

private:
    std::string m_context;
    ParseParameterHandler* m_next = nullptr;
};

// The one link of a generic effect's parameters: looks each parameter up on
// the effect by name and lets the parameter's value type choose the state
// that reads it. A name the effect lacks raises
// "Generic Effect:<effect name> does not have a parameter:<name>".
class EffectParameterHandler : public ParseParameterHandler {
public:
    EffectParameterHandler(boost::shared_ptr<GenericEffect> effect, boost::shared_ptr<Project> project, Parser* parser);
    EffectParameterHandler(EffectParameterHandler const&) = delete;
    EffectParameterHandler& operator=(EffectParameterHandler const&) = delete;
    ~EffectParameterHandler() override;

    ParserState* startParameter(std::map<std::string, std::string>& attributes) override;
    ParseParameterHandler* child() override { return m_next; }
    ParseParameterHandler* setChild(ParseParameterHandler* next) override;

private:
    boost::shared_ptr<GenericEffect> m_effect;
    boost::shared_ptr<Project> m_project;
    Parser* m_parser;
    ParseParameterHandler* m_next = nullptr;
};

// Builds a chain from its end towards its head without leaking on failure:
// it starts with the last link, and each front() puts a link before the
// links given so far (so links are given in the reverse of the order they
// are asked in). Until released the chain is deleted with the builder.
class HandlerChain {
public:
    explicit HandlerChain(ParseParameterHandler* last) : m_head(last) {}
    HandlerChain(HandlerChain const&) = delete;
    HandlerChain& operator=(HandlerChain const&) = delete;
    ~HandlerChain() { delete m_head; }

    HandlerChain& front(ParseParameterHandler* link)
    {
        link->setChild(m_head);
        m_head = link;
        return *this;
    }
    ParseParameterHandler* release()
    {
        ParseParameterHandler* const head = m_head;
        m_head = nullptr;
        return head;
    }

private:
    ParseParameterHandler* m_head;
};

}  // namespace parser

// A Parameters element whose chain grows at its front: it starts as one
// ParameterErrorHandler with the given context, and each pushed link is asked
// before the ones pushed earlier.
class GenericParametersState : public ParametersState {
public:
    GenericParametersState(Parser* parser, std::string const& name);
    ~GenericParametersState() override;

    // Takes ownership of the handler.
    void pushFront(parser::ParseParameterHandler* handler);
    parser::ParseParameterHandler* parameterHandler() override { return m_head; }

private:
    parser::ParseParameterHandler* m_head;
};

// A Parameters state holding a chain built elsewhere (owned, deleted with the state).
class ChainParametersState : public ParametersState {
public:
    // Takes the chain over.
    ChainParametersState(Parser* parser, parser::HandlerChain& chain);
    ~ChainParametersState() override;
    parser::ParseParameterHandler* parameterHandler() override { return m_head; }

private:
    parser::ParseParameterHandler* m_head;
};

}  // namespace NqMediaLib
