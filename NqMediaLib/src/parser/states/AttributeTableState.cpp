/*
 * Turns each child element into a call of the entry registered under its name: startElement checks
 * or waives the element's own name, and startAttribute reads the map and searches the entries that
 * add stored beforehand.
 */
#include "NqMediaLib/src/parser/states/AttributeTableState.h"

#include "libraries/nqmedialib/ParserException.h"

namespace NqMediaLib {

AttributeTableState::AttributeTableState(Parser* parser, std::string const& label)
    : AttributesState(parser), m_label(label)
{
}

AttributeTableState::~AttributeTableState() = default;

void AttributeTableState::add(std::string const& name, Entry const& entry)
{
    m_entries.emplace_back(name, entry);
}

ParserState* AttributeTableState::startElement(char const* name, char const** atts)
{
    if (m_anyChildName)
        return startAttribute(name, atts);
    return AttributesState::startElement(name, atts);
}

ParserState* AttributeTableState::startAttribute(char const*, char const** atts)
{
    AttributeMap map;
    // Runs before names are ignored, so id and name stay required even then.
    genMap("Attribute", "id name", "value", atts, map);
    if (!m_ignoreNames) {
        std::string const name = map["name"];
        auto entry = m_entries.begin();
        // The first match wins, so of two entries added under one name the later is not reached.
        while (entry != m_entries.end() && entry->first != name)
            ++entry;
        if (entry == m_entries.end())
            throw ParserException("Unexpected attribute \"" + name + "\" in " + m_label, 0, 0);
        if (ParserState* const state = entry->second(map))
            return state;
    }
    return new NullState(m_parser);
}

}  // namespace NqMediaLib
