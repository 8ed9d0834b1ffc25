/*
 * Handles the outermost levels of a project document, the root and its direct children. The root's
 * start tag creates the project and passes it to ProjectState, which passes it on to the source
 * bin and timeline states, so all of them fill one shared object.
 */
#include "NqMediaLib/src/parser/states/StartState.h"

#include "NqMediaLib/src/parser/ValueReaders.h"
#include "NqMediaLib/src/parser/states/SourceState.h"
#include "NqMediaLib/src/parser/states/TimelineState.h"
#include "libraries/nqmedialib/Project.h"

#include <cstring>

namespace NqMediaLib {

StartState::~StartState() = default;

StartStateImpl::~StartStateImpl() = default;

ParserState* StartStateImpl::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "Project") == 0)
        return startProject(name, atts);
    throwUnexpectedName(name, "StartStateImpl");
}

void StartStateImpl::endElement(char const*) {}

ParserState* StartStateImpl::startProject(char const*, char const** atts)
{
    AttributeMap map;
    // version and id are listed as known attributes, but only editRate is used.
    genMap("Project", "editRate version id", "", atts, map);
    Project::EditRate const editRate = readEditRate(map["editRate"]);
    boost::shared_ptr<Project> const project = Project::create(editRate);
    // Kept here as well as in the child state, so project() can still return it once that state is
    // gone. Until a Project element was read, project() returns null.
    m_project = project;
    return new ProjectState(project, m_parser);
}

ProjectState::ProjectState(boost::shared_ptr<Project> project, Parser* parser) : ParserState(parser), m_project(project)
{
}

ProjectState::~ProjectState() = default;

// The order and number of the children are not checked here.
ParserState* ProjectState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "SourceBin") == 0)
        return startSourceBin(name, atts);
    if (std::strcmp(name, "Timeline") == 0)
        return startTimeline(name, atts);
    if (std::strcmp(name, "Author") == 0 || std::strcmp(name, "Comment") == 0 || std::strcmp(name, "System") == 0)
        return new NullState(m_parser);
    throwUnexpectedName(name, "Project");
}

void ProjectState::endElement(char const*) {}

ParserState* ProjectState::startSourceBin(char const*, char const**)
{
    return new SourceBinState(m_project, m_parser);
}

ParserState* ProjectState::startTimeline(char const*, char const**)
{
    return new TimelineState(m_project, m_parser);
}

}  // namespace NqMediaLib
