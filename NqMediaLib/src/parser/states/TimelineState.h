#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Project;

// A Timeline element: it makes each mixer (visual, audio, generic) through an
// undoable command and hands it to the mixer's state, and reads the
// timeline's size (Attributes), camera and table of contents (Parameters),
// metadata and caption settings. The Timeline element's own attributes are
// not looked at.
class TimelineState : public ParserState {
public:
    TimelineState(boost::shared_ptr<Project> project, Parser* parser);
    ~TimelineState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

    ParserState* startVisualMixer(char const* name, char const** atts);
    ParserState* startAudioMixer(char const* name, char const** atts);
    ParserState* startGenericMixer(char const* name, char const** atts);

private:
    ParserState* startAttributes();
    ParserState* startParameters();

    boost::shared_ptr<Project> m_project;
};

}  // namespace NqMediaLib
