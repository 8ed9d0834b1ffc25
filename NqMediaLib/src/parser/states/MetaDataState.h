#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Project;
class SubProject;

// A MetaData element: each entry child stores its key and value on the owner
// at once, in document order. The element's own attributes are not examined.
class MetaDataState : public ParserState {
public:
    static char const* stateName() { return "MetaData"; }
    static char const* requiredAttributes() { return ""; }
    static char const* optionalAttributes() { return ""; }

    MetaDataState(boost::shared_ptr<SubProject const> owner, boost::shared_ptr<Project> project, Parser* parser);
    ~MetaDataState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

private:
    boost::shared_ptr<SubProject const> m_owner;
    boost::shared_ptr<Project> m_project;
};

}  // namespace NqMediaLib
