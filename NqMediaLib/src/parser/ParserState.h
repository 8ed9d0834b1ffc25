#pragma once

#include "libraries/nqmedialib/NqObject.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <vector>

namespace NqMediaLib {

class Parser;
class Project;
template <class T> class Attribute;

namespace parser {
class ParseParameterHandler;
}

typedef std::map<std::string, std::string> AttributeMap;

// The state that reads one element of a project file. The parser makes it
// when the element's start tag is read (through the parent state's
// startElement) and releases it after its end tag has been handed to
// endElement.
class ParserState : public NqObject {
public:
    explicit ParserState(Parser* parser) : m_parser(parser) {}
    ~ParserState() override;

    // Returns a new state for a child element, which the parser then owns;
    // never null: a child that is not accepted raises instead.
    virtual ParserState* startElement(char const* name, char const** atts) = 0;
    virtual void endElement(char const* name) = 0;

    // The names of a blank- (or punctuation-) separated list, in order.
    static std::vector<std::string> parseAttrs(std::string const& list);

    // Checks an element's attributes against its rule (a label for messages,
    // the required names and the optional names) and copies them into map.
    static void genMap(char const* label, char const* required, char const* optional, char const** atts,
                       AttributeMap& map);

    template <class T> static AttributeMap genMap(char const** atts)
    {
        AttributeMap map;
        genMap(T::stateName(), T::requiredAttributes(), T::optionalAttributes(), atts, map);
        return map;
    }

    // Raises "Unexpected name \"<name>\" in <label>".
    [[noreturn]] void throwUnexpectedName(char const* name, char const* label) const;

protected:
    Parser* parser() const { return m_parser; }

    Parser* m_parser;
};

// A state that reads and discards an element and everything inside it.
class NullState : public ParserState {
public:
    explicit NullState(Parser* parser) : ParserState(parser) {}
    ~NullState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;
};

// The state of an Attributes element: each Attribute child goes to
// startAttribute.
class AttributesState : public ParserState {
public:
    explicit AttributesState(Parser* parser) : ParserState(parser) {}
    ~AttributesState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;
    virtual ParserState* startAttribute(char const* name, char const** atts) = 0;

    // Converts text to T with boost::lexical_cast (the whole text, no blanks
    // around it; a failure raises UnreadableValue before anything
    // changes) and submits the undoable command that gives the attribute that
    // value. Instances: float, double, unsigned int, int, bool (only "0" and
    // "1"), std::string (the text unchanged), Color and Language.
    template <class T>
    static void setAttribute(boost::shared_ptr<Attribute<T> const> attribute, std::string const& text,
                             boost::shared_ptr<Project> project);
};

// The state of a Parameters element: each parameter element (Parameter,
// InterpolatingParam, VectorParam) goes to the element's parameter handler.
class ParametersState : public ParserState {
public:
    // The attribute rule of the parameter elements.
    struct Parameter {
        static char const* stateName() { return "Parameter"; }
        static char const* requiredAttributes() { return "id name"; }
        static char const* optionalAttributes() { return ""; }
    };

    explicit ParametersState(Parser* parser) : ParserState(parser) {}
    ~ParametersState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;
    virtual parser::ParseParameterHandler* parameterHandler() = 0;

    ParserState* startParameter(AttributeMap& map);
};

// One link of a list of element names, each with the factory of its state.
// The first link (from the head) whose name matches makes the state; a chain
// that knows no link for a name returns null. A link owns the rest of the
// chain behind it.
class ElementChain {
public:
    typedef boost::function<ParserState*(char const**)> Factory;

    ElementChain(std::string const& name, Factory const& factory);
    ElementChain(ElementChain const&) = delete;
    ElementChain& operator=(ElementChain const&) = delete;
    virtual ~ElementChain();

    // Makes link the next one and returns this link; the previous next link
    // is let go, not destroyed.
    ElementChain* setChild(ElementChain* link);
    ElementChain* next() const { return m_next; }

    virtual ParserState* startElement(char const* name, char const** atts);

private:
    std::string m_name;
    Factory m_factory;
    ElementChain* m_next;
};

}  // namespace NqMediaLib
