#pragma once

#include "NqMediaLib/src/parser/ParserState.h"

#include <boost/shared_ptr.hpp>

namespace NqMediaLib {

class Project;

// The state at the bottom of the parser's stack: it takes the root element
// and keeps the project made from it.
class StartState : public ParserState {
public:
    explicit StartState(Parser* parser) : ParserState(parser) {}
    ~StartState() override;
    virtual boost::shared_ptr<Project> project() = 0;
};

// The root must be a Project element; its editRate gives the project's edit rate.
class StartStateImpl : public StartState {
public:
    explicit StartStateImpl(Parser* parser) : StartState(parser) {}
    ~StartStateImpl() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;
    boost::shared_ptr<Project> project() override { return m_project; }

    ParserState* startProject(char const* name, char const** atts);

private:
    boost::shared_ptr<Project> m_project;
};

// The children of Project: the source bin, the timeline and the informational
// Author, Comment and System elements, which are skipped.
class ProjectState : public ParserState {
public:
    ProjectState(boost::shared_ptr<Project> project, Parser* parser);
    ~ProjectState() override;

    ParserState* startElement(char const* name, char const** atts) override;
    void endElement(char const* name) override;

    ParserState* startSourceBin(char const* name, char const** atts);
    ParserState* startTimeline(char const* name, char const** atts);

private:
    boost::shared_ptr<Project> m_project;
};

}  // namespace NqMediaLib
