/*
 * Fills a video's screen metadata attribute from one ScreenMetaData element. The constructor
 * creates the object while the element is still being opened, the start tags of its children write
 * file names into it through a table of setters, and the end tag submits it, or an object
 * registered earlier, in a command. The id plays no part until that end tag, so the children are
 * read and checked even when an earlier object wins.
 */
#include "NqMediaLib/src/parser/states/ScreenMetaDataState.h"

#include "NqMediaLib/src/model/SetAttributeValueCmd.h"
#include "NqMediaLib/src/parser/Parser.h"
#include "NqMediaLib/src/parser/SymbolTable.h"
#include "libraries/nqmedialib/ParserException.h"
#include "libraries/nqmedialib/Project.h"
#include "libraries/nqmedialib/ScreenMetaData.h"
#include "libraries/nqmedialib/VMFile.h"

#include <cstring>

namespace NqMediaLib {

namespace {

typedef void (ScreenMetaData::*FileSetter)(std::string const&);

struct ParameterFileName {
    char const* name;
    FileSetter setter;
};

// Names are compared exactly, including case. A name without a row here makes startElement throw,
// so supporting another parameter means adding a row.
ParameterFileName const parameterFileNames[] = {
    {"topmostWindowCoordinates", &ScreenMetaData::setTopmostWindowCoordinatesFile},
    {"cursorLocation", &ScreenMetaData::setCursorLocationFile},
    {"cursorAction", &ScreenMetaData::setCursorActionFile},
    {"dirtyRects", &ScreenMetaData::setDirtyRectsFile},
    {"recordingRegion", &ScreenMetaData::setRecordingRegionFile},
    {"slideTitles", &ScreenMetaData::setSlideTitlesFile},
    {"slideTexts", &ScreenMetaData::setSlideTextsFile},
    {"slideComments", &ScreenMetaData::setSlideCommentsFile},
};

}  // namespace

ScreenMetaDataState::ScreenMetaDataState(unsigned int ident, boost::shared_ptr<Project> project,
                                         boost::shared_ptr<VMFile const> file, Parser* parser)
    : ParserState(parser), m_ident(ident), m_project(project), m_file(file)
{
    // The project and the file go in as weak pointers, while this state holds shared ones in its
    // own members for as long as the element is open.
    m_screenMetaData = ScreenMetaData::create(
        boost::weak_ptr<ThreadSafe const>(boost::shared_ptr<ThreadSafe const>(project)),
        boost::weak_ptr<FileRepresentation const>(file),
        boost::weak_ptr<ProjectEditRate const>(boost::shared_ptr<ProjectEditRate const>(project)),
        boost::weak_ptr<Parametric const>(file));
}

ScreenMetaDataState::~ScreenMetaDataState() = default;

ParserState* ScreenMetaDataState::startElement(char const* name, char const** atts)
{
    if (std::strcmp(name, "ParameterFile") != 0)
        throwUnexpectedName(name, "ScreenMetaData State");
    AttributeMap map;
    genMap("ParameterFile State", "filename paramName", "", atts, map);
    std::string const& paramName = map["paramName"];
    for (ParameterFileName const& known : parameterFileNames) {
        // A paramName of "cursorAction" stops at the third row and calls setCursorActionFile with
        // the filename attribute. A repeated paramName calls the same setter again.
        if (paramName == known.name) {
            ((*m_screenMetaData).*known.setter)(map["filename"]);
            return new NullState(m_parser);
        }
    }
    throw ParserException("unrecognized screen meta data parameter:" + paramName, 0, 0);
}

void ScreenMetaDataState::endElement(char const*)
{
    // The commit happens here, not in the destructor, so that its failures
    // reach the parser like any other. Only earlier screen metadata is reused:
    // an object of another kind under the same id does not count.
    SymbolTable* const symbols = m_parser->symbolTable();
    boost::shared_ptr<ScreenMetaData const> attached = m_screenMetaData;
    bool const reuse = symbols->hasSymbolOfKind<ScreenMetaData>(m_ident);
    if (reuse)
        attached = symbols->symbolForIdent<ScreenMetaData>(m_ident);
    m_project->submitCommand(
        boost::shared_ptr<Command>(new SetAttributeValueCmd<boost::shared_ptr<ScreenMetaData const>>(
            m_file->screenMetaDataAttribute(), attached)));
    // With two elements of id 7, the first attaches and registers its own object. The second
    // attaches that same object, and the file names it read itself are not used. Registration
    // follows the command, so a command that throws leaves the id unregistered.
    if (!reuse)
        symbols->addSymbol<ScreenMetaData>(m_ident, m_screenMetaData);
}

}  // namespace NqMediaLib
