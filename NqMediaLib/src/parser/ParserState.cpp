#include "NqMediaLib/src/parser/ParserState.h"

#include "NqMediaLib/src/model/SetAttributeValueCmd.h"
#include "NqMediaLib/src/parser/ParseParameterHandler.h"
#include "NqMediaLib/src/parser/ValueReaders.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/Values.h"

#include <boost/lexical_cast.hpp>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace NqMediaLib {

ParserState::~ParserState() = default;

// Punctuation separates just as blanks do, so "id, name" gives "id" and "name", and "a_b" gives
// "a" and "b". Runs of separators yield no empty names.
std::vector<std::string> ParserState::parseAttrs(std::string const& list)
{
    std::vector<std::string> names;
    std::string current;
    for (char const c : list) {
        // Without the cast a byte above 127 could reach std::isspace as a negative number, for
        // which its behavior is undefined.
        unsigned char const u = static_cast<unsigned char>(c);
        if (std::isspace(u) || std::ispunct(u)) {
            if (!current.empty())
                names.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // A name at the end of the list has no separator behind it and is still waiting in current.
    if (!current.empty())
        names.push_back(current);
    return names;
}

namespace {

// Which ASCII characters are blanks or punctuation, as the "C" locale
// classifies them; the name lists are ASCII, so looking them up here answers
// as std::isspace and std::ispunct do without a call per character.
struct SeparatorTable {
    bool ascii[128];

    constexpr SeparatorTable() : ascii()
    {
        for (int c = 0; c < 128; ++c) {
            bool const space = c == ' ' || (c >= '\t' && c <= '\r');
            // The outer bounds leave out control characters, the blank and DEL; what remains
            // besides digits and letters is punctuation, '_' and '-' included.
            bool const punct =
                c > ' ' && c < 127 && !(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z');
            ascii[c] = space || punct;
        }
    }
};

constexpr SeparatorTable separatorTable;

bool separates(char c)
{
    unsigned char const u = static_cast<unsigned char>(c);
    // The table ends at 127; higher bytes are classified by the current C locale.
    if (u < 128)
        return separatorTable.ascii[u];
    return std::isspace(u) || std::ispunct(u);
}

// Walks the names of a list as parseAttrs splits it, without making them:
// calls visit(start, length) for each, in order, until it answers true.
template <class Visit> bool anyName(char const* list, Visit&& visit)
{
    // The body does the advancing: it steps over one separator or one whole name per round. For
    // "id name" visit gets length 2 at offset 0, then length 4 at offset 3.
    for (char const* at = list; *at != '\0';) {
        if (separates(*at)) {
            ++at;
            continue;
        }
        char const* const start = at;
        while (*at != '\0' && !separates(*at))
            ++at;
        if (visit(start, static_cast<std::size_t>(at - start)))
            return true;
    }
    return false;
}

bool listed(char const* list, char const* name, std::size_t length)
{
    return anyName(list, [name, length](char const* start, std::size_t size) {
        // Comparing the sizes first keeps "id" from matching "idx" and keeps memcmp within both
        // names.
        return size == length && std::memcmp(start, name, length) == 0;
    });
}

std::size_t nameCount(char const* list)
{
    std::size_t count = 0;
    anyName(list, [&count](char const*, std::size_t) {
        ++count;
        // Answering false keeps the walk going to the end of the list.
        return false;
    });
    return count;
}

}  // namespace

// Runs for every element read, so the name lists are searched where they
// stand instead of being split into new strings each time.
void ParserState::genMap(char const* label, char const* required, char const* optional, char const** atts,
                         AttributeMap& map)
{
    char const* const requiredNames = required ? required : "";
    char const* const optionalNames = optional ? optional : "";
    std::size_t requiredCount = 0;
    // expat passes names and values alternately, ended by a null name. A null array counts as no
    // attributes.
    for (char const** att = atts; att && att[0]; att += 2) {
        char const* const name = att[0];
        std::size_t const length = std::strlen(name);
        char const* const value = att[1] ? att[1] : "";
        // The required list is asked first, so a name in both lists counts as required. An
        // attribute name containing punctuation cannot match, because the lists are split there.
        if (listed(requiredNames, name, length)) {
            map[name] = value;
            ++requiredCount;
        } else if (listed(optionalNames, name, length)) {
            map[name] = value;
        } else {
            throw ParserException(std::string("Unexpected ") + label + " attribute \"" + name + "\".", 0, 0);
        }
    }
    // Counting is enough because expat rejects a tag that repeats an attribute, so two hits are
    // two different names. With "id name" required and just id present, 1 < 2 raises. An empty
    // value still counts as present.
    if (requiredCount < nameCount(requiredNames))
        throw ParserException(std::string(label) + " missing attributes.", 0, 0);
}

void ParserState::throwUnexpectedName(char const* name, char const* label) const
{
    throw ParserException(std::string("Unexpected name \"") + name + "\" in " + label, 0, 0);
}

NullState::~NullState() = default;

// A skipped child gets a state of its own, so the parser's pushes and pops stay balanced however
// deep the skipped part nests. Names and attributes are not checked.
ParserState* NullState::startElement(char const*, char const**)
{
    return new NullState(m_parser);
}

void NullState::endElement(char const*) {}

AttributesState::~AttributesState() = default;

ParserState* AttributesState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "Attribute") == 0)
        return startAttribute(name, atts);
    throwUnexpectedName(name, "Attributes");
}

void AttributesState::endElement(char const*) {}

template <class T>
void AttributesState::setAttribute(boost::shared_ptr<Attribute<T> const> attribute, std::string const& text,
                                   boost::shared_ptr<Project> project)
{
    T const value = readValue<T>(text);
    project->submitCommand(boost::shared_ptr<Command>(new SetAttributeValueCmd<T>(attribute, value)));
}

// The template's body is visible in this file alone, so other files link against these instances.
// A further value type needs its own line here.
template void AttributesState::setAttribute<float>(boost::shared_ptr<Attribute<float> const>, std::string const&,
                                                   boost::shared_ptr<Project>);
template void AttributesState::setAttribute<double>(boost::shared_ptr<Attribute<double> const>, std::string const&,
                                                    boost::shared_ptr<Project>);
template void AttributesState::setAttribute<unsigned int>(boost::shared_ptr<Attribute<unsigned int> const>,
                                                          std::string const&, boost::shared_ptr<Project>);
template void AttributesState::setAttribute<int>(boost::shared_ptr<Attribute<int> const>, std::string const&,
                                                 boost::shared_ptr<Project>);
template void AttributesState::setAttribute<bool>(boost::shared_ptr<Attribute<bool> const>, std::string const&,
                                                  boost::shared_ptr<Project>);
template void AttributesState::setAttribute<std::string>(boost::shared_ptr<Attribute<std::string> const>,
                                                         std::string const&, boost::shared_ptr<Project>);
template void AttributesState::setAttribute<Color>(boost::shared_ptr<Attribute<Color> const>, std::string const&,
                                                   boost::shared_ptr<Project>);
template void AttributesState::setAttribute<Language>(boost::shared_ptr<Attribute<Language> const>, std::string const&,
                                                      boost::shared_ptr<Project>);

ParametersState::~ParametersState() = default;

ParserState* ParametersState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "Parameter") == 0 || std::strcmp(name, "InterpolatingParam") == 0 ||
        std::strcmp(name, "VectorParam") == 0) {
        // The three element names share one attribute rule, and the name itself is not passed on:
        // the handler sees just the id and name attributes.
        AttributeMap map = genMap<Parameter>(atts);
        return startParameter(map);
    }
    throwUnexpectedName(name, "Parameters");
}

void ParametersState::endElement(char const*) {}

ParserState* ParametersState::startParameter(AttributeMap& map)
{
    parser::ParseParameterHandler* const handler = parameterHandler();
    if (!handler)
        throw ParserException("No parameter handler for Parameters", 0, 0);
    return handler->startParameter(map);
}

ElementChain::ElementChain(std::string const& name, Factory const& factory)
    : m_name(name), m_factory(factory), m_next(nullptr)
{
}

// Deleting the next link runs its destructor in turn, so destroying the head frees the links
// behind it. They must therefore be allocated with new and belong to one chain.
ElementChain::~ElementChain()
{
    delete m_next;
}

// Because this link is returned and not the new one, longer chains are built by nesting:
// a->setChild(b->setChild(c)) gives a, b, c.
ElementChain* ElementChain::setChild(ElementChain* link)
{
    m_next = link;
    return this;
}

ParserState* ElementChain::startElement(char const* name, char const** atts)
{
    if (m_name == name) {
        // Raising here keeps a link without a factory apart from an unknown name, which gives
        // null.
        if (m_factory.empty())
            boost::throw_exception(boost::bad_function_call());
        return m_factory(atts);
    }
    // The call is virtual, so a derived link further down may match names in its own way.
    return m_next ? m_next->startElement(name, atts) : nullptr;
}

}  // namespace NqMediaLib
