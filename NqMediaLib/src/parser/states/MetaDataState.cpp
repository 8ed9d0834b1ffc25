/*
 * Stores the entries of a metadata element on their owner: startElement checks the name, has
 * genMap collect the attributes, passes key and value to addMetaData and leaves the entry's
 * content to a NullState.
 */
#include "NqMediaLib/src/parser/states/MetaDataState.h"

#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/SubProject.h"

#include <cstring>

namespace NqMediaLib {

MetaDataState::MetaDataState(boost::shared_ptr<SubProject const> owner, boost::shared_ptr<Project> project,
                             Parser* parser)
    : ParserState(parser), m_owner(owner), m_project(project)
{
}

MetaDataState::~MetaDataState() = default;

ParserState* MetaDataState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "entry") != 0)
        throwUnexpectedName(name, "MetaData");
    AttributeMap map;
    genMap("MetaDataEntry", "key val", "", atts, map);
    // Each entry goes straight to the owner; no command is submitted here.
    m_owner->addMetaData(map["key"], map["val"]);
    return new NullState(m_parser);
}

void MetaDataState::endElement(char const*) {}

}  // namespace NqMediaLib
