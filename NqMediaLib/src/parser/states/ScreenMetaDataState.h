#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Project;
class ScreenMetaData;
class VMFile;

// A ScreenMetaData element of a screen video: its ParameterFile children name
// the stream files. At the element's end the screen metadata is attached to
// the video through an undoable command: the one registered earlier under the
// same id when there is one, otherwise the one built here, which is then
// registered under the id.
class ScreenMetaDataState : public ParserState {
public:
    ScreenMetaDataState(unsigned int ident, boost::shared_ptr<Project> project, boost::shared_ptr<VMFile const> file,
                        Parser* parser);
    ~ScreenMetaDataState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

private:
    unsigned int m_ident;
    boost::shared_ptr<Project> m_project;
    boost::shared_ptr<VMFile const> m_file;
    boost::shared_ptr<ScreenMetaData> m_screenMetaData;
};

}  // namespace NqMediaLib
