#pragma once

#include "NqMediaLib/src/parser/ParserState.h"
#include "NqMediaLib/src/parser/ValueReaders.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace NqMediaLib {

class Project;
template <class T> class Attribute;

// An Attributes element whose Attribute children set named values of one
// model object. Each child passes the rule "Attribute" (required "id name",
// optional "value"; a missing value reads as the empty text); its name picks
// the entry, which sets the value (through AttributesState::setAttribute) and
// may return the state for the child's content (null: the content is
// skipped). A name no entry knows raises
// "Unexpected attribute \"<name>\" in <label>".
class AttributeTableState : public AttributesState {
public:
    typedef boost::function<ParserState*(AttributeMap&)> Entry;

    AttributeTableState(Parser* parser, std::string const& label);
    ~AttributeTableState() override;

    // Child elements of any name are read as Attribute children.
    void acceptAnyChildName() { m_anyChildName = true; }
    // Every name is accepted and nothing is set.
    void ignoreNames() { m_ignoreNames = true; }

    void add(std::string const& name, Entry const& entry);
    // An entry that sets the attribute from the value text.
    template <class T>
    void add(std::string const& name, boost::shared_ptr<Attribute<T> const> attribute,
             boost::shared_ptr<Project> project)
    {
        add(name, [attribute, project](AttributeMap& map) -> ParserState* {
            setAttribute<T>(attribute, map["value"], project);
            return nullptr;
        });
    }

    // An entry that checks the value text with `check` (a reader that raises
    // UnreadableValue for a value the export cannot take) before it sets the
    // attribute from it.
    template <class T>
    void add(std::string const& name, boost::shared_ptr<Attribute<T> const> attribute,
             boost::shared_ptr<Project> project, T (*check)(std::string const&))
    {
        add(name, [attribute, project, check](AttributeMap& map) -> ParserState* {
            check(map["value"]);
            setAttribute<T>(attribute, map["value"], project);
            return nullptr;
        });
    }

    ParserState* startElement(char const* name, char const** atts) override;
    ParserState* startAttribute(char const* name, char const** atts) override;

private:
    std::string m_label;
    std::vector<std::pair<std::string, Entry>> m_entries;
    bool m_anyChildName = false;
    bool m_ignoreNames = false;
};

}  // namespace NqMediaLib
